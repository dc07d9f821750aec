// Object uuids and configuration UUID halves.
#include <algorithm>
#include <set>
#include <vector>

#include "server/store/tests/config_machine.h"
#include "server/store/unique_ids.h"

namespace store_test {
namespace {

constexpr std::int64_t kTicksPerMs = 10'000;

std::uint64_t milliseconds_of(std::uint64_t id) { return id >> 22; }

// A clock that answers the given millisecond counts after the id epoch in
// turn, then repeats the last one.
UniqueIdGenerator::Clock scripted_clock(std::vector<std::int64_t> ms) {
  auto at = std::make_shared<std::size_t>(0);
  return [ms = std::move(ms), at] {
    const std::int64_t value = ms[std::min(*at, ms.size() - 1)];
    ++*at;
    return unique_id_epoch_seconds() * 10'000'000 + value * kTicksPerMs;
  };
}

class UniqueIds : public ConfigMachineTest {};

TEST_F(UniqueIds, LayoutAndClockCases) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> clock_ms;  // what the clock answers, call after call
    std::uint32_t tag;
    std::vector<std::uint64_t> expected_ms;
  };
  const Case cases[] = {
      {"one second after the epoch", {1000}, 0, {1000}},
      {"tag keeps its low 6 bits", {5}, 66, {5}},
      {"same millisecond waits for the next", {7, 7, 7, 8}, 1, {7, 8}},
      {"clock set back counts on", {10'000, 4'000, 4'000}, 2, {10'000, 10'001, 10'002}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueIdGenerator generator(scripted_clock(c.clock_ms));
    std::uint64_t previous = 0;
    for (std::uint64_t expected : c.expected_ms) {
      const std::uint64_t id = generator.next(c.tag);
      EXPECT_EQ(milliseconds_of(id), expected);
      EXPECT_EQ(id & 0x3F, c.tag & 0x3F);
      EXPECT_EQ((id >> 14) & 0xFF, 0u);
      EXPECT_GT(id, previous);
      previous = id;
    }
  }
}

TEST_F(UniqueIds, ProcessGeneratorGivesOneMillisecondPerId) {
  std::uint64_t previous = generate_unique_id(kUuidTagPhysicalDrive);
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t id = generate_unique_id(kUuidTagVirtualDrive);
    EXPECT_GT(milliseconds_of(id), milliseconds_of(previous));
    previous = id;
  }
}

TEST_F(UniqueIds, UnreadableCounterIsLoggedAndRandomBitsStillVary) {
  machine().faults().fail_nth("QueryPerformanceFrequency", 1, plat::ERROR_NOT_SUPPORTED, 40);
  machine().faults().fail_nth("QueryPerformanceCounter", 1, plat::ERROR_NOT_SUPPORTED, 1);
  std::set<std::uint64_t> random_bits;
  for (int i = 0; i < 40; ++i) random_bits.insert((generate_unique_id(0) >> 6) & 0xFF);
  EXPECT_GT(random_bits.size(), 4u);
  EXPECT_EQ(log_.count("error QueryPerformanceFrequency failed: 0"), 40);
  EXPECT_EQ(log_.count("error QueryPerformanceCounter failed: 0"), 1);
}

TEST_F(UniqueIds, UuidHalvesLieWithinTheirRange) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t half = random_uuid_part();
    EXPECT_GE(half, std::uint64_t{1} << 61);
    EXPECT_LE(half, std::uint64_t{1} << 62);
    seen.insert(half);
  }
  // Each half comes from a 32-bit seed of the random device; on this machine
  // its values repeat now and then, so only a few repeats are allowed.
  EXPECT_GT(seen.size(), 990u);
}

}  // namespace
}  // namespace store_test
