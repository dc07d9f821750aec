// What the scenarios about the configuration at rest share: the lists to
// compare, records compared by content, and a restore without dravo.conf.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "server/host/tests/scenarios/config_copies.h"
#include "server/host/tests/scenarios/group_steps.h"

namespace scenario {

class ConfigAtRest : public GroupScenario {
 protected:
  static std::string Lists() {
    std::string text;
    for (const char* noun : {"pd", "dg", "vd"}) text += Ctl({"list", noun, "--format", "json"});
    return text;
  }

  static void ExpectSameRecord(const dvapi::DravoConfig& expected, const dvapi::DravoConfig& actual) {
    std::string difference;
    google::protobuf::util::MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&difference);
    EXPECT_TRUE(differencer.Compare(expected, actual)) << difference;
  }

  // dravo.conf deleted and `restore config --auto` run (the server down): the record it wrote.
  static std::optional<dvapi::DravoConfig> RestoreWithoutFile() {
    std::filesystem::remove(dravo_conf());
    const Result restored = Dravoctl({"restore", "config", "--auto"});
    EXPECT_EQ(restored.code, 0) << restored.output;
    EXPECT_TRUE(has(restored.output, "Restore config dravo.conf successfully.")) << restored.output;
    return read_dravo_conf();
  }
};

}  // namespace scenario
