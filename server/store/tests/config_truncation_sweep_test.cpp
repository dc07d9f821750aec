// Every truncation of dravo.conf (a file cut short at each length), loaded at
// start beside the whole copies the drives carry (config_at_rest.h): each is
// refused with its line or gives way to the members' record; an empty file
// starts anew and leaves the copies for the restore. In-process.
#include <string>

#include "server/store/tests/config_at_rest.h"

namespace store_test {
namespace {

class ConfigTruncationSweep : public ConfigAtRestTest {};

TEST_F(ConfigTruncationSweep, EveryLengthIsJudgedByItsBytes) {
  Outcomes implied, outcomes;
  for (std::size_t length = 1; length < bytes_.size(); ++length) {
    count_implied(bytes_.substr(0, length), implied);
    expect_start_judged_by_bytes(bytes_.substr(0, length), "cut to " + std::to_string(length) + " bytes", outcomes);
    if (HasFailure()) return;
  }
  // Cut short, the record no longer parses, or parses as one that gives way.
  EXPECT_EQ(outcomes, implied);
  EXPECT_GT(implied.unparsed, 0);
  EXPECT_GT(implied.gave_way, 0);
  EXPECT_EQ(implied.unparsed + implied.gave_way, static_cast<int>(bytes_.size()) - 1);
}

TEST_F(ConfigTruncationSweep, EmptyFileStartsAnewAndLeavesTheCopiesForTheRestore) {
  hw_test::LogCapture log;
  std::vector<ConfigCopy> copies;
  const std::shared_ptr<dvapi::DravoConfig> loaded = start("", &copies);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->pd_map_v3().empty());
  EXPECT_TRUE(log.has("Found configuration copies on 6 drives; run dravoctl restore config"));
  ASSERT_EQ(copies.size(), 6u);
  for (const ConfigCopy& copy : copies) EXPECT_TRUE(same_record(copy.record, record_)) << copy.drive;
}

}  // namespace
}  // namespace store_test
