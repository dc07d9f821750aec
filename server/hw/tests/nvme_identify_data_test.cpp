/*
 * Decodes hand-made Identify pages, with no device or simulated machine involved. The helpers
 * write values at the byte offsets NVMe gives them in a zeroed page; each test then varies a few
 * fields and checks the NQN, text, size or capability bits read from them.
 */
#include "server/hw/nvme/nvme_identify_data.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// memcpy allows any offset, aligned or not. The value goes in as the host stores it, which suits
// Identify fields on a little-endian host.
template <class T>
void put(NvmeIdentifyData& data, std::size_t offset, T value) {
  std::memcpy(data.data() + offset, &value, sizeof value);
}

// Pads with blanks as NVMe text fields do, and cuts longer text at the width so that the next
// field stays intact.
void put_text(NvmeIdentifyData& data, std::size_t offset, std::size_t width, const std::string& text) {
  std::memset(data.data() + offset, ' ', width);
  std::memcpy(data.data() + offset, text.data(), std::min(width, text.size()));
}

NvmeIdentifyData controller(const std::string& subsystem_nqn, std::uint32_t version) {
  NvmeIdentifyData data{};
  put<std::uint16_t>(data, 0, 0x144d);
  put<std::uint16_t>(data, 2, 0x0a01);
  put_text(data, 4, 20, "S123");
  put_text(data, 24, 40, "Model X");
  put<std::uint32_t>(data, 80, version);
  std::memcpy(data.data() + 768, subsystem_nqn.data(), subsystem_nqn.size());
  return data;
}

// Ids are four hex digits each, so 0x0a01 keeps its leading zero. The serial keeps its padding to
// 20 characters, while the model loses its trailing blanks.
constexpr const char* kBuilt =
    "nqn.2014.08.org.nvmexpress:144d0a01S123                Model X";

TEST(NvmeControllerNqn, SubsystemNqnOrTheBuiltForm) {
  EXPECT_EQ(nvme_controller_nqn(controller("nqn.test:a   ", 0x10400)), "nqn.test:a");
  EXPECT_EQ(nvme_controller_nqn(controller("", 0x10400)), kBuilt);
  EXPECT_EQ(nvme_controller_nqn(controller("   ", 0x10400)), kBuilt);
  // A version of 0 means the subsystem NQN field is not to be trusted.
  EXPECT_EQ(nvme_controller_nqn(controller("nqn.test:a", 0)), kBuilt);
}

TEST(NvmeControllerNqn, BuiltFormEndsAtAZeroByte) {
  NvmeIdentifyData data = controller("", 0x10400);
  // Index 3 is the "e" of "Model X", so only "Mod" is left.
  data[24 + 3] = 0;  // inside the model number
  EXPECT_EQ(nvme_controller_nqn(data), "nqn.2014.08.org.nvmexpress:144d0a01S123                Mod");
}

TEST(NvmeIdentifyText, FieldsAsTheyStand) {
  const NvmeIdentifyData data = controller("", 1);
  EXPECT_EQ(nvme_serial(data), "S123                ");
  EXPECT_EQ(nvme_model(data), "Model X" + std::string(33, ' '));
}

TEST(NvmeNamespaceBytes, BlockSizeOfTheSelectedFormat) {
  NvmeIdentifyData ns{};
  put<std::uint64_t>(ns, 0, 1000);
  // The block size exponent sits from bit 16 up. 1000 blocks make 1000 * 4096 = 4096000 bytes in
  // format 1 and 1000 * 512 = 512000 in format 0.
  put<std::uint32_t>(ns, 128, 9u << 16);
  put<std::uint32_t>(ns, 132, 12u << 16);
  ns[26] = 0x11;  // FLBAS: format 1, bit 4 (metadata at the end) is not part of the index
  EXPECT_EQ(nvme_namespace_bytes(ns), 4096000u);
  ns[26] = 0;
  EXPECT_EQ(nvme_namespace_bytes(ns), 512000u);
  put<std::uint32_t>(ns, 128, 0);  // exponent 0 counts as 512-byte blocks
  EXPECT_EQ(nvme_namespace_bytes(ns), 512000u);
}

TEST(NvmeCapabilities, Bits) {
  NvmeIdentifyData c{};
  EXPECT_EQ(nvme_controller_capabilities(c), 0u);
  put<std::uint16_t>(c, 256, 0x8);
  put<std::uint16_t>(c, 520, 0x1 | 0x4 | 0x8);
  c[525] = 1;
  // 0x4 is absent because that bit comes from the namespace's page, tested next.
  EXPECT_EQ(nvme_controller_capabilities(c), 0x1u | 0x2 | 0x8 | 0x10 | 0x20);
  NvmeIdentifyData ns{};
  // Only the low three bits decide: 9 is binary 1001, whose low bits 001 mean that deallocated
  // blocks read as zeros. 0 and 2 do not say so.
  for (std::uint8_t dlfeat : {0, 2, 9}) {
    ns[33] = dlfeat;
    EXPECT_EQ(nvme_namespace_capabilities(ns), dlfeat == 9 ? 0x4u : 0u) << int(dlfeat);
  }
}

}  // namespace
