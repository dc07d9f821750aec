// Every one-bit flip of dravo.conf, loaded at start beside the whole copies
// the drives carry (config_at_rest.h): each start is judged by what the
// flipped bytes call for. In-process, one get_config per flip; the bytes are
// cut into ranges, one ctest entry each, so that ctest runs them side by side.
#include <string>

#include "server/store/tests/config_at_rest.h"

namespace store_test {
namespace {

constexpr int kRanges = 6;

class ConfigFlipSweep : public ConfigAtRestTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConfigFlipSweep, EveryBitFlipIsJudgedByItsBytes) {
  const std::size_t first = bytes_.size() * GetParam() / kRanges;
  const std::size_t end = bytes_.size() * (GetParam() + 1) / kRanges;
  Outcomes implied, outcomes;
  for (std::size_t bit = first * 8; bit < end * 8; ++bit) {
    std::string flipped = bytes_;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    count_implied(flipped, implied);
    expect_start_judged_by_bytes(flipped, "bit " + std::to_string(bit % 8) + " of byte " + std::to_string(bit / 8),
                                 outcomes);
    if (HasFailure()) return;
  }
  // Each range holds flips that do not parse and flips that give way (the
  // map order, and so which bytes do what, varies from run to run).
  EXPECT_EQ(outcomes, implied) << "bytes " << first << " to " << end;
  EXPECT_GT(implied.unparsed, 0);
  EXPECT_GT(implied.gave_way, 0);
}

INSTANTIATE_TEST_SUITE_P(ByteRanges, ConfigFlipSweep, ::testing::Range(0, kRanges));

}  // namespace
}  // namespace store_test
