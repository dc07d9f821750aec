// The device facts the runtime reports come from the machine file's gpu: section, including the
// odd machines the host must refuse or treat specially.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>

#include "platform/cuda_driver.h"
#include "platform/cuda_runtime.h"
#include "platform/nvml.h"
#include "platform/sim/gpu/tests/gpu_fixture.h"

namespace gpu_test {
namespace {

using namespace plat;

TEST_F(GpuTest, DefaultMachineReportsItsGpu) {
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties_v2(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.pciDomainID, 0);
  // The digits of a PCI address are hexadecimal: bus "65" is 0x65, or 101.
  EXPECT_EQ(prop.pciBusID, 0x65);
  EXPECT_EQ(prop.pciDeviceID, 0);
  EXPECT_EQ(prop.multiProcessorCount, 8);
  EXPECT_EQ(prop.major, 8);
  EXPECT_EQ(prop.minor, 6);
  // The bytes stand in the order of the text, with no swapping inside the first groups.
  const unsigned char uuid[16] = {0x6f, 0x1c, 0x2a, 0x4e, 0x93, 0xb5, 0x4d, 0x07,
                                  0x8e, 0x2a, 0x51, 0xc0, 0x7d, 0x9e, 0x3b, 0x18};
  EXPECT_EQ(std::memcmp(prop.uuid.bytes, uuid, 16), 0);

  int value = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlock, 0), cudaSuccess);
  EXPECT_EQ(value, 49152);
  ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0),
            cudaSuccess);
  EXPECT_EQ(value, 101376);

  int version = 0;
  ASSERT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
  // 1000 * 12 + 10 * 4 is driver version 12.4.
  EXPECT_EQ(version, 12040);
}

// Reads the limit before and after setting it, so both the value from the machine file and the
// stored one are checked.
TEST_F(GpuTest, StackLimitStartsAtTheMachineValueAndKeepsWhatIsSet) {
  std::size_t stack = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(stack, 1024u);
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(stack, 4096u);
}

TEST_F(GpuTest, OnlyDeviceZeroExists) {
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  cudaDeviceProp prop;
  EXPECT_EQ(cudaGetDeviceProperties_v2(&prop, 1), cudaErrorInvalidDevice);
  CUdevice dev;
  // Invalid device, not "not initialized": the runtime calls above are enough to initialise the
  // driver API even though they were refused.
  EXPECT_EQ(cuDeviceGet(&dev, 1), CUDA_ERROR_INVALID_DEVICE);
}

// A fact of the machine file and the number the runtime reports for it.
struct FactCase {
  const char* key;
  const char* value;
  // Reads the fact back through the runtime, so each case checks the whole way from the YAML text
  // to the reported number.
  int (*reported)();
  int expected;
};

int compute_capability() {
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties_v2(&prop, 0) != cudaSuccess) return -1;
  // "8.6" becomes 86 and "12.0" becomes 120, so a two-digit major version still gives a distinct
  // number.
  return prop.major * 10 + prop.minor;
}

int shared_memory_per_block() {
  // Starts at -1, which no case expects, so a call that fails without writing a value shows up as
  // a mismatch.
  int value = -1;
  cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlock, 0);
  return value;
}

int driver_version() {
  int version = -1;
  cudaDriverGetVersion(&version);
  return version;
}

std::string fact_case_name(const ::testing::TestParamInfo<FactCase>& info) {
  std::string name = std::string(info.param.key) + "_" + info.param.value;
  // Test names may hold only letters, digits and underscores, so "compute_capability_9.0" becomes
  // "compute_capability_9_0".
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

class MachineFact : public GpuTest, public ::testing::WithParamInterface<FactCase> {};

TEST_P(MachineFact, RuntimeReportsIt) {
  // Only one key differs from the default machine, so a wrong number points at that fact.
  YAML::Node section = default_gpu_section();
  section[GetParam().key] = GetParam().value;
  // The reset must come before the fact is read, as it is what puts the changed section into
  // effect.
  ASSERT_EQ(sim::gpu().reset(section), 0);
  EXPECT_EQ(GetParam().reported(), GetParam().expected);
}

// The values sit at edges: 49151 is one byte below the default shared memory, and 11039 and 11040
// are neighbours around driver 11.4, so rounding in either direction would be noticed.
INSTANTIATE_TEST_SUITE_P(
    EdgeMachines, MachineFact,
    ::testing::Values(FactCase{"compute_capability", "9.0", compute_capability, 90},
                      FactCase{"compute_capability", "5.2", compute_capability, 52},
                      FactCase{"compute_capability", "12.0", compute_capability, 120},
                      FactCase{"shared_memory_per_block", "49151", shared_memory_per_block, 49151},
                      FactCase{"driver_version", "11039", driver_version, 11039},
                      FactCase{"driver_version", "11040", driver_version, 11040}),
    fact_case_name);

TEST_F(GpuTest, MalformedSectionIsRefusedAndKeepsTheGpu) {
  // One value lacks the PCI domain, one has too few UUID digits and one is not a number.
  for (const auto& [key, value] : {std::pair{"pci", "65:00.0"}, std::pair{"uuid", "GPU-12"},
                                   std::pair{"compute_capability", "eight"}}) {
    YAML::Node section = default_gpu_section();
    section[key] = value;
    // -22 is -EINVAL.
    EXPECT_EQ(sim::gpu().reset(section), -22) << key;
  }
  // Still the default 8.6: a refused section must not replace the facts already in use.
  EXPECT_EQ(compute_capability(), 86);
}

// A section missing a key, or with a malformed value, is refused naming the line
// (the section's for a missing key, the value's for a malformed one).
TEST(GpuFacts, MissingOrMalformedKeysAreRefusedByLine) {
  // `text` is a label for the part to leave out or spoil, not YAML; a null `error` marks the case
  // that must parse.
  struct Case {
    const char* text;
    const char* error;
  };
  const std::string head =
      "gpu:\n"
      "  pci: \"0000:65:00.0\"\n"
      "  uuid: \"GPU-6f1c2a4e-93b5-4d07-8e2a-51c07d9e3b18\"\n"
      "  sm_count: 8\n"
      "  compute_capability: \"8.6\"\n"
      "  shared_memory_per_block: 49152\n"
      "  shared_memory_per_block_optin: 101376\n";
  const std::string stack = "  stack_size: 1024\n";
  const std::string version = "  driver_version: 12040\n";
  const std::string clocks =
      "  clocks: {sm_mhz: 1695, sm_min_mhz: 210, sm_max_mhz: 2100, thermal_limit_mhz: 0}\n";
  const std::string model = "  driver_model: TCC\n";
  const std::string tail = "  os_supports_mcdm: false\n";
  const Case cases[] = {
      {"", nullptr},
      {"stack", "line 2: gpu.stack_size is missing or malformed"},
      {"clocks", "line 2: gpu.clocks is missing or malformed"},
      {"model", "line 2: gpu.driver_model is missing or malformed"},
      {"sm_mhz", "line 10: gpu.clocks is missing or malformed"},
      {"bad_stack", "line 8: gpu.stack_size is missing or malformed"},
  };
  for (const Case& c : cases) {
    const std::string which = c.text;
    std::string text = head;
    // A list where a number belongs keeps the key present but makes its value malformed.
    text += which == "stack" ? "" : which == "bad_stack" ? "  stack_size: [1]\n" : stack;
    text += version;
    text += which == "clocks" ? "" : which == "sm_mhz" ? "  clocks: {sm_min_mhz: 210}\n" : clocks;
    text += which == "model" ? "" : model;
    text += tail;
    sim::GpuFacts facts;
    std::string error;
    EXPECT_EQ(sim::parse_gpu_facts(YAML::Load(text)["gpu"], facts, error), c.error ? -22 : 0)
        << which;
    // On success the error text must stay empty, too.
    EXPECT_EQ(error, c.error ? c.error : "") << which;
  }
}

// The process refuses a broken machine file with "<file>: line <n>: <what>".
TEST(GpuFacts, ABrokenMachineFileEndsTheProcessNamingItsLine) {
  // In this style the child starts the test binary afresh instead of forking, so it does not
  // inherit a GPU that earlier tests have set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = ::testing::TempDir() + "gpu_facts_machine.yaml";
  const std::pair<const char*, const char*> cases[] = {
      {"gpu:\n  pci: [\n", "gpu_facts_machine.yaml: line 3: "},
      {"gpu:\n  pci: \"0000:65:00.0\"\n", "gpu_facts_machine.yaml: line 2: gpu.uuid is missing or malformed"},
  };
  for (const auto& [text, message] : cases) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text, out);
    std::fclose(out);
    // If the GPU accepts the file, the child exits with 0 instead of 70 and the test fails. The
    // message is a pattern searched for in stderr, so the directory before the file name does not
    // matter.
    EXPECT_EXIT(
        {
          setenv("DRAVO_SIM_MACHINE", file.c_str(), 1);
          sim::gpu();
          std::exit(0);
        },
        ::testing::ExitedWithCode(70), message);
  }
  std::remove(file.c_str());
}

TEST_F(GpuTest, MachineWithoutGpuHasNoDevice) {
  // An empty node stands for a machine file without a gpu: section.
  ASSERT_EQ(sim::gpu().reset(YAML::Node()), 0);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
  CUdevice dev;
  EXPECT_EQ(cuDeviceGet(&dev, 0), CUDA_ERROR_NO_DEVICE);
  // NVML starts even without a GPU; it is the lookup that fails, although the UUID is well formed.
  ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
  nvmlDevice_t handle;
  EXPECT_EQ(nvmlDeviceGetHandleByUUID("GPU-6f1c2a4e-93b5-4d07-8e2a-51c07d9e3b18", &handle),
            NVML_ERROR_NOT_FOUND);
}

}  // namespace
}  // namespace gpu_test
