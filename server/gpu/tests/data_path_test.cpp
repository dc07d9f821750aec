#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "server/gpu/tests/data_path_rig.h"

namespace rig {
namespace {

std::vector<std::uint8_t> pattern(std::uint32_t blocks, std::uint32_t seed) {
  std::vector<std::uint8_t> data(blocks * 4096);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

TEST(DataPath, Raid5WritesReadBack) {
  DataPathRig rig({.mode = kRaid5, .members = 4});
  const auto data = pattern(7, 1);
  ASSERT_EQ(rig.write(5, data), 0);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(rig.read(5, 7, out), 0);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace rig
