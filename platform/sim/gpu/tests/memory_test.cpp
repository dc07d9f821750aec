// Device memory, host registration and device globals: device addresses are never host
// addresses, copies check both sides, and symbols resolve through the module registry.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "platform/cuda_runtime.h"
#include "platform/sim/gpu/emulated_device.h"
#include "platform/sim/gpu/tests/gpu_fixture.h"
#include "platform/sim/gpu/tests/test_module.h"

namespace gpu_test {
namespace {

using namespace plat;
using Words = std::array<std::uint32_t, kTableWords>;

// Integers can be subtracted whatever they point to; subtracting pointers into different objects
// is undefined.
std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Launches on the default stream and waits, so the words at out_device are complete on success.
// Any nonzero code from the launch is returned without waiting.
cudaError_t run_read_table(std::uint32_t* out_device) {
  void* args[] = {&out_device};
  if (cudaError_t e = cudaLaunchKernel(read_table, dim3(1), dim3(1), args)) return e;
  return cudaDeviceSynchronize();
}

TEST_F(GpuTest, RegisteredHostMemoryHasItsOwnDeviceAddress) {
  Registered<Words> words;
  EXPECT_NE(address(words.device()), address(words.host()));
  // A device address is the host address plus a fixed offset, so translation in either direction
  // needs only an addition or a subtraction.
  EXPECT_EQ(address(words.device()) - address(words.host()), sim::emu::kDeviceWindow);

  void* inner = nullptr;
  // An address inside a registered range translates too, keeping its distance from the start: word
  // 3 is 12 bytes in on both sides.
  ASSERT_EQ(cudaHostGetDevicePointer(&inner, &words.host()->at(3), 0), cudaSuccess);
  EXPECT_EQ(inner, static_cast<void*>(&words.device()->at(3)));

  std::uint32_t* out = words.device()->data();
  std::uint32_t value = 77;
  void* args[] = {&out, &value};
  // Two blocks of 128 threads cover the 256 words. The first word comes from block 0 and the last
  // from block 1, so checking both ends covers both blocks. The host sees the values without a
  // copy.
  ASSERT_EQ(cudaLaunchKernel(fill, dim3(2), dim3(kTableWords / 2), args), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(words.host()->front(), 77u);
  EXPECT_EQ(words.host()->back(), 77u);
}

TEST_F(GpuTest, RegistrationErrors) {
  Registered<Words> words;
  // These 64 bytes start at byte 32 of a range of 1024 that is already registered, so the overlap
  // is refused.
  EXPECT_EQ(cudaHostRegister(&words.host()->at(8), 64, cudaHostRegisterMapped),
            cudaErrorHostMemoryAlreadyRegistered);
  EXPECT_EQ(cudaGetLastError(), cudaErrorHostMemoryAlreadyRegistered);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Unregistering goes by the start of the range; an address inside it does not match.
  EXPECT_EQ(cudaHostUnregister(&words.host()->at(8)), cudaErrorHostMemoryNotRegistered);

  Words unmapped{};
  // Registered without the mapped flag, so the memory is known to the GPU but has no device
  // address to hand out.
  ASSERT_EQ(cudaHostRegister(unmapped.data(), sizeof unmapped, cudaHostRegisterPortable),
            cudaSuccess);
  void* device = nullptr;
  EXPECT_EQ(cudaHostGetDevicePointer(&device, unmapped.data(), 0), cudaErrorInvalidValue);
  ASSERT_EQ(cudaHostUnregister(unmapped.data()), cudaSuccess);
  EXPECT_EQ(cudaHostGetDevicePointer(&device, unmapped.data(), 0), cudaErrorInvalidValue);
  // An unsupported flag makes the registration fail, so there is nothing to undo afterwards.
  EXPECT_EQ(cudaHostRegister(unmapped.data(), sizeof unmapped, 0x100), cudaErrorInvalidValue);
}

// A device address must not be usable by host code, so that a mix-up of the two crashes at once
// instead of quietly working.
TEST_F(GpuTest, DeviceAddressUsedAsHostPointerFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 4096), cudaSuccess);
  // volatile keeps the compiler from dropping a store whose result nobody reads.
  EXPECT_DEATH(*static_cast<volatile std::uint32_t*>(device) = 1, "");
}

TEST_F(GpuTest, CopiesCheckWhichSideIsTheDevice) {
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
  Words host{};
  // A host pointer where the device side belongs, a device pointer where the host side belongs,
  // and a range past the allocation's end.
  EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 32, 64, cudaMemcpyDeviceToHost),
            cudaErrorInvalidValue);
  // The same device pointer stands on both sides, so the destination is right and only the source
  // is wrong.
  EXPECT_EQ(cudaMemcpy(device, device, 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // One byte more than the 64 allocated.
  EXPECT_EQ(cudaMemcpy(host.data(), device, 65, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(host.data(), device, 64, static_cast<cudaMemcpyKind>(7)),
            cudaErrorInvalidMemcpyDirection);
  ASSERT_EQ(cudaFree(device), cudaSuccess);
  // A second free is reported as an error, because the address no longer names an allocation.
  EXPECT_EQ(cudaFree(device), cudaErrorInvalidValue);
}

// Fills 1 MiB with a pattern, then copies 1024 bytes into it at offset 4096 and back, so the bytes
// around the copy can be checked as well.
TEST_F(GpuTest, DeviceMemoryRoundTrip) {
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 1 << 20), cudaSuccess);
  ASSERT_EQ(cudaMemset(device, 0xAB, 1 << 20), cudaSuccess);
  Words in{};
  // The values 1 to 256 are all different, so a shifted or repeated part would show.
  std::iota(in.begin(), in.end(), 1u);
  // Arithmetic on a device address is fine on the host as long as it is not dereferenced.
  auto* middle = static_cast<unsigned char*>(device) + 4096;
  ASSERT_EQ(cudaMemcpy(middle, in.data(), sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
  Words out{};
  // cudaMemcpyDefault leaves the direction to be worked out from the two addresses.
  ASSERT_EQ(cudaMemcpy(out.data(), middle, sizeof out, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(out, in);
  std::uint32_t before = 0;
  // Reads the four bytes just below the copied range; they must still hold the fill pattern.
  ASSERT_EQ(cudaMemcpy(&before, middle - 4, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(before, 0xABABABABu);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
}

TEST_F(GpuTest, SymbolCopiesReachTheKernelsGlobal) {
  const std::uint32_t values[4] = {11, 12, 13, 14};
  // Symbol offsets are in bytes: 8 * 4 = 32 puts the four values in table[8] to table[11], where
  // read_table() finds them.
  ASSERT_EQ(cudaMemcpyToSymbol(table, values, sizeof values, 8 * sizeof(std::uint32_t)),
            cudaSuccess);
  Registered<Words> seen;
  ASSERT_EQ(run_read_table(seen.device()->data()), cudaSuccess);
  EXPECT_EQ(seen.host()->at(8), 11u);
  EXPECT_EQ(seen.host()->at(11), 14u);

  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  std::uint32_t back[2] = {};
  // Byte offset 36 is table[9], so the two words read are 12 and 13. The copy is asynchronous, and
  // back may be read only after the synchronize.
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(back, table, sizeof back, 9 * sizeof(std::uint32_t),
                                      cudaMemcpyDeviceToHost, stream),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(back[0], 12u);
  EXPECT_EQ(back[1], 13u);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(GpuTest, SymbolAddressIsADeviceAddressOfTheGlobal) {
  void* device = nullptr;
  ASSERT_EQ(cudaGetSymbolAddress(&device, table), cudaSuccess);
  EXPECT_NE(device, static_cast<void*>(table));
  table[5] = 55;  // the module's own storage is what the device address reaches
  std::uint32_t read = 0;
  // Adding 5 to the word pointer moves the device address by 20 bytes, to the element written
  // above.
  ASSERT_EQ(cudaMemcpy(&read, static_cast<std::uint32_t*>(device) + 5, 4, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(read, 55u);
}

TEST_F(GpuTest, LargePoolIsWholeToItsLastByte) {
  const std::uint64_t tail = 0x1122334455667788;
  // The eight bytes start at 136314904 - 8 = 136314896 and end exactly with the pool.
  ASSERT_EQ(cudaMemcpyToSymbol(pool, &tail, sizeof tail, kPoolBytes - sizeof tail), cudaSuccess);
  std::uint64_t back = 0;
  // No stream is named, so the copy goes to the default one, which the synchronize with nullptr
  // waits for.
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(&back, pool, sizeof back, kPoolBytes - sizeof back),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_EQ(back, tail);
  // Eight bytes from four before the end would run four bytes past the pool.
  EXPECT_EQ(cudaMemcpyToSymbol(pool, &tail, sizeof tail, kPoolBytes - 4), cudaErrorInvalidValue);
}

TEST_F(GpuTest, SymbolErrors) {
  // An ordinary static that is not registered with the module, so no symbol lookup can find it.
  static std::uint32_t not_a_global;
  const std::uint32_t value = 1;
  EXPECT_EQ(cudaMemcpyToSymbol(not_a_global, &value, 4), cudaErrorInvalidSymbol);
  // The address of a global names the pointer variable, not the global, as on the platform.
  std::uint32_t* table_address = table;
  EXPECT_EQ(cudaMemcpyToSymbol(table_address, &value, 4), cudaErrorInvalidSymbol);
  // A copy to a symbol can only go towards the device, so the opposite kind is refused even though
  // the symbol is valid.
  EXPECT_EQ(cudaMemcpyToSymbol(table, &value, 4, 0, cudaMemcpyDeviceToHost),
            cudaErrorInvalidMemcpyDirection);
  void* device = nullptr;
  EXPECT_EQ(cudaGetSymbolAddress(&device, not_a_global), cudaErrorInvalidSymbol);
}

}  // namespace
}  // namespace gpu_test
