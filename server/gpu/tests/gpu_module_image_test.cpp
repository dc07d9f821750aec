/*
 * Checks the embedded GPU module image: when a fat binary is built in, its header must carry the
 * right magic and a payload length matching the image; otherwise the image must be empty.
 */
#include "server/gpu/gpu_module_image.h"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(GpuModuleImage, EmbeddedFatBinaryIsWhole) {
#if DRAVO_HAVE_FATBIN
  const auto image = gpu_module_image();
  ASSERT_GE(image.size(), 16u);
  std::uint32_t magic = 0;
  std::memcpy(&magic, image.data(), sizeof magic);
  EXPECT_EQ(magic, 0xBA55ED50u);  // fat binary container header
  std::uint64_t payload = 0;
  std::memcpy(&payload, image.data() + 8, sizeof payload);
  EXPECT_EQ(payload + 16, image.size());  // header + payload, nothing cut off
#else
  EXPECT_TRUE(gpu_module_image().empty());
#endif
}

}  // namespace
