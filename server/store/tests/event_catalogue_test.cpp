/*
 * Follows event definitions from JSON text to the message a user reads. A table of expected
 * entries is held against the built-in catalogue, small hand-written texts then probe version
 * keys, severities and refusals, and the fixture tests load the catalogue with the L10N file
 * absent, valid or broken. The last tests cover what is done with an entry: filling in its
 * template and choosing the event code for a new state. The table's size also serves the refusal
 * and fallback tests as the sign that the built-in entries are in place, so a change to the
 * built-in catalogue needs the matching row changed here.
 */
#include "server/store/event_catalogue.h"

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/store/tests/store_machine.h"

namespace {

using store_test::StoreMachineTest;

// One expected entry. Whether template_text is null selects the check: a row with a text pins the
// wording to the letter, while a row without one pins the placeholder keys and leaves the wording
// free.
struct CatalogueRow {
  std::uint64_t code;
  const char* name;  // after "km.raid."
  // The number that the severity word in the JSON turns into; the tests below show "info" giving
  // 10 and "warning" giving 20.
  std::int32_t severity;
  const char* template_text;              // the exact text, or nullptr where only keys are given
  std::set<std::string> placeholder_keys;  // the keys of such a template
};

// The order of the rows carries no meaning, since each is looked up by name and by code. Names and
// codes must stay unique, because the row count is compared with the size of both maps. Codes need
// not be contiguous: 20030 is followed by 20035.
const std::vector<CatalogueRow> kCatalogue = {
    {0, "legacy", 10, R"()", {}},
    {10000, "pd.state_unconfigured_bad", 20, R"(Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad.)", {}},
    {10001, "pd.state_failed", 40, R"(Physical Drive ${pd_id} state has transitioned from ${st_old} to failed.)", {}},
    {10002, "pd.state_offline", 20, R"(Physical Drive ${pd_id} state has transitioned from ${st_old} to offline.)", {}},
    {10003, "pd.state_missing", 40, R"(Physical Drive ${pd_id} state has transitioned from ${st_old} to missing.)", {}},
    {10004, "pd.state_online", 10, R"(Physical Drive ${pd_id} state has transitioned from ${st_old} to online.)", {}},
    {10005, "pd.state_rebuild", 10, R"(Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild.)", {}},
    {10006, "pd.state_unconfigured_good", 10, R"(Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good.)", {}},
    {10007, "pd.created", 10, R"(Physical Drive ${pd_id} has been successfully created.)", {}},
    {10008, "pd.deleted", 10, R"(Physical Drive ${pd_id} has been deleted.)", {}},
    {10009, "pd.hot_plugged", 10, R"(Physical Drive ${pd_id} has been hot-plugged.)", {}},
    {10010, "pd.hot_removed", 20, R"(Physical Drive ${pd_id} has been hot-removed.)", {}},
    {10011, "pd.smart_temperature_warning", 20, nullptr, {"pd_id", "curr_temp", "threshold_temp", "error_code"}},
    {10012, "pd.smart_temperature_critical", 40, nullptr, {"pd_id", "curr_temp", "threshold_temp", "error_code"}},
    {10013, "pd.smart_falls_below_spare_threshold", 40, nullptr, {"avail_spare", "pd_id", "spare_thresh", "error_code"}},
    {10014, "pd.smart_degraded", 40, nullptr, {"pd_id", "error_code"}},
    {10015, "pd.smart_read_only", 40, nullptr, {"pd_id", "error_code"}},
    {10016, "pd.smart_backup_device_failed", 40, nullptr, {"pd_id", "error_code"}},
    {10017, "pd.smart_persistent_memory_region_read_only", 40, nullptr, {"pd_id", "error_code"}},
    {10018, "pd.smart_wearout_warning", 20, nullptr, {"pd_id", "wearout", "threshold_wearout"}},
    {10019, "pd.smart_wearout_critical", 40, nullptr, {"pd_id", "wearout", "threshold_wearout"}},
    {10020, "pd.sed_unlock_failed", 40, R"(Physical Drive ${pd_id} (${guid}) could not be unlocked: ${cause}. It is left to the operating system; correct its key with dravoctl edit config sed file and plug it in again.)", {}},
    {20000, "dg.state_failed", 50, R"(Drive Group ${dg_id} state has transitioned from ${st_old} to failed.)", {}},
    {20001, "dg.state_offline", 40, R"(Drive Group ${dg_id} state has transitioned from ${st_old} to offline.)", {}},
    {20002, "dg.state_degraded", 40, R"(Drive Group ${dg_id} state has transitioned from ${st_old} to degraded.)", {}},
    {20003, "dg.state_rescue", 20, R"(Drive Group ${dg_id} state has transitioned from ${st_old} to rescue.)", {}},
    {20004, "dg.state_partially_degraded", 20, R"(Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded.)", {}},
    {20005, "dg.state_optimal", 10, R"(Drive Group ${dg_id} state has transitioned from ${st_old} to optimal.)", {}},
    {20006, "dg.state_recovery", 10, R"(Drive Group ${dg_id} state has transitioned from ${st_old} to recovery.)", {}},
    {20007, "dg.state_init", 10, R"(Drive Group ${dg_id} state has transitioned from ${st_old} to init.)", {}},
    {20008, "dg.state_resync", 10, R"(Drive Group ${dg_id} state has transitioned from ${st_old} to resync.)", {}},
    {20009, "dg.created", 10, R"(Drive Group ${dg_id} has been successfully created.)", {}},
    {20010, "dg.deleted", 10, R"(Drive Group ${dg_id} has been deleted.)", {}},
    {20011, "dg.cc_aborted_manually", 10, R"(Consistency Check for Drive Group ${dg_id} has been manually aborted.)", {}},
    {20012, "dg.cc_aborted_dg_deletion", 10, R"(Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group.)", {}},
    {20013, "dg.cc_aborted_cx_migration", 10, nullptr, {"dg_id", "cx_old", "cx_new"}},
    {20014, "dg.cc_aborted_dg_inactive", 10, R"(Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}.)", {}},
    {20015, "dg.cc_completed_manual", 10, R"(Manual Consistency Check for Drive Group ${dg_id} has been completed.)", {}},
    {20016, "dg.cc_completed_scheduled", 10, R"(Scheduled Consistency Check for Drive Group ${dg_id} has completed.)", {}},
    {20017, "dg.cc_started_manual", 10, R"(Manual Consistency Check for Drive Group ${dg_id} has started.)", {}},
    {20018, "dg.cc_started_scheduled", 10, R"(Scheduled Consistency Check for Drive Group ${dg_id} has started.)", {}},
    {20019, "dg.cc_inconsist_fixed", 10, R"(Inconsistency in Drive Group ${dg_id} has been fixed at: Drive Group block range: ${dg_inters}.)", {}},
    {20020, "dg.cc_inconsist_found", 40, R"(Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}.)", {}},
    {20021, "dg.cc_aborted_stop_on_error", 40, R"(Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy.)", {}},
    {20022, "dg.cc_aborted_inconsist", 40, R"(Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and fixed.)", {}},
    {20023, "dg.jr_started", 10, R"(Journal Replay for Drive Group ${dg_id} has started.)", {}},
    {20024, "dg.jr_done", 10, R"(Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}.)", {}},
    {20025, "dg.jr_waited", 40, R"(Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active.)", {}},
    {20026, "dg.jr_corrupted", 40, R"(Journal Replay for Drive Group ${dg_id} has been aborted due to inconsistency detected on journal.)", {}},
    {20027, "dg.1_2_x_cc_start", 10, R"(DG${dg_id} CC has started.)", {}},
    {20028, "dg.1_2_x_inconsist_fixed", 10, R"(DG${dg_id} inconsistency fixed at block ${dg_offset})", {}},
    {20029, "dg.1_2_x_inconsist_found", 40, R"(DG${dg_id} inconsistency found at: DG block range: ${dg_offset})", {}},
    {20030, "dg.1_2_x_cc_completed", 10, R"(DG${dg_id} CC has completed.)", {}},
    {20035, "dg.set_readonly", 10, R"(Read-only mode of the Drive Group ${dg_id} has been enabled.)", {}},
    {20036, "dg.unset_readonly", 10, R"(Read-only mode of the Drive Group ${dg_id} has been disabled.)", {}},
    {20037, "dg.unsynced_while_degraded", 40, R"(Drive Group ${dg_id} lost a member before its parity was resynchronised and is marked inconsistent; its parity may not match the writes in flight at the unclean stop: run dravoctl edit dg ${dg_id} marker forced_online to bring it back, then run a consistency check.)", {}},
    {30000, "vd.inconsist_fixed", 10, nullptr, {"vd_id", "dg_id", "vd_offsets"}},
    {30001, "vd.inconsist_found", 40, nullptr, {"vd_id", "dg_id", "vd_offsets"}},
    {30002, "vd.created", 10, R"(Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully.)", {}},
    {30003, "vd.deleted", 10, R"(Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted.)", {}},
    {30004, "vd.stripe_cache_deleted", 10, R"(Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been deleted.)", {}},
    {30005, "vd.stripe_cache_created", 10, R"(Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been created successfully.)", {}},
    {30006, "vd.1_2_x_inconsist_fixed", 10, R"(DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset})", {}},
    {30007, "vd.1_2_x_inconsist_found", 40, R"(DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset})", {}},
    {40001, "ctlr.temperature_over_gpu_max", 20, nullptr, {"ctlr_id", "curr_temp", "threshold_temp"}},
    {40002, "ctlr.temperature_over_mem_max", 20, nullptr, {"ctlr_id", "curr_temp", "threshold_temp"}},
    {40003, "ctlr.temperature_over_slowdown", 20, nullptr, {"ctlr_id", "curr_temp"}},
    {40004, "ctlr.temperature_over_shutdown", 40, nullptr, {"ctlr_id", "curr_temp"}},
    {40005, "ctlr.throttle_application_clock_setting", 20, nullptr, {"ctlr_id", "error_code"}},
    {40006, "ctlr.throttle_display_clock_setting", 20, nullptr, {"ctlr_id", "error_code"}},
    {40007, "ctlr.throttle_hw_power_brake_slowdown", 20, nullptr, {"ctlr_id", "error_code"}},
    {40008, "ctlr.throttle_hw_slowdown", 20, nullptr, {"ctlr_id", "error_code"}},
    {40009, "ctlr.throttle_hw_thermal_slowdown", 20, nullptr, {"ctlr_id", "curr_temp", "error_code"}},
    {40010, "ctlr.throttle_sw_power_brake_slowdown", 20, nullptr, {"ctlr_id", "error_code"}},
    {40011, "ctlr.throttle_sw_thermal_slowdown", 20, nullptr, {"ctlr_id", "curr_temp", "error_code"}},
    {40012, "ctlr.throttle_sync_boost", 20, nullptr, {"ctlr_id", "error_code"}},
};

// Collects the distinct keys of a template: a key used twice counts once, and the order of the
// keys in the sentence is lost. A reworded template therefore still matches as long as it uses the
// same keys.
std::set<std::string> placeholders_of(const std::string& text) {
  // Static, so the expression is compiled once and not for each row. The inner group captures the
  // key without its ${ and }, and needs at least one character, so ${} yields no key.
  static const std::regex placeholder(R"(\$\{([^}]+)\})");
  std::set<std::string> keys;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
       it != std::sregex_iterator(); ++it)
    keys.insert((*it)[1].str());
  return keys;
}

// Gives each test a catalogue of its own to use or overwrite. The check is an EXPECT because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns one.
EventCatalogue parse_builtin() {
  EventCatalogue catalogue;
  std::string error;
  EXPECT_EQ(parse_event_catalogue(std::string(builtin_event_catalogue()), catalogue, error), 0) << error;
  return catalogue;
}

TEST(EventCatalogue, BuiltInHoldsEveryEntryAsListed) {
  const EventCatalogue catalogue = parse_builtin();
  // Equal sizes together with the lookups below rule out entries that the table does not list.
  // They also show that no two names share a code, since by_code would then be the smaller map.
  ASSERT_EQ(catalogue.by_name.size(), kCatalogue.size());
  ASSERT_EQ(catalogue.by_code.size(), kCatalogue.size());
  for (const CatalogueRow& row : kCatalogue) {
    // Adds the event code to any failure in this pass, as most of the checks below do not name the
    // row themselves.
    SCOPED_TRACE(row.code);
    const std::string name = std::string("km.raid.") + row.name;
    ASSERT_EQ(catalogue.by_name.count(name), 1u) << name;
    const dvapi::EventJsonEntity& entity = catalogue.by_name.at(name);
    EXPECT_EQ(entity.code(), row.code);
    EXPECT_EQ(entity.messages().size(), 1);
    // Version "0" is the sole message of each built-in entry, which is why the version served
    // below must be 0.
    ASSERT_EQ(entity.messages().count("0"), 1u);

    const EventTypeInfo& info = catalogue.by_code.at(row.code);
    EXPECT_EQ(info.severity, row.severity);
    EXPECT_EQ(info.message_version, 0u);
    // The two maps must agree: the text served by code is the one stored under the entry's name.
    EXPECT_EQ(info.template_text, entity.messages().at("0"));
    if (row.template_text) {
      EXPECT_EQ(info.template_text, row.template_text);
    } else {
      EXPECT_EQ(placeholders_of(info.template_text), row.placeholder_keys) << info.template_text;
      EXPECT_TRUE(info.template_text.ends_with(".")) << "one sentence: " << info.template_text;
    }
  }
}

TEST(EventCatalogue, BuiltInCarriesTheExtraMembers) {
  // Read as plain JSON and not through the catalogue's parser, so the test sees the members as
  // they are written in the text.
  const auto text = nlohmann::json::parse(builtin_event_catalogue());
  for (const auto& [name, entry] : text.items()) {
    const auto code = entry["code"].get<std::uint64_t>();
    // The comparison works both ways: codes 10013 to 10019 must have the member and the others
    // must not. 10012, just below the range, fails if it gains one.
    EXPECT_EQ(entry.contains("once_event"), code >= 10013 && code <= 10019) << name;
    if (entry.contains("once_event")) {
      EXPECT_EQ(entry["once_event"], true) << name;
    }
    // Here too the member is required on the two read-only events and refused on the rest.
    EXPECT_EQ(entry.contains("description"), code == 20035 || code == 20036) << name;
  }
}

// Version keys are numbers written as strings. "010" is stored as "10" and beats "2", although "2"
// would come last in a comparison of strings, so "C" is the text served.
TEST(EventCatalogue, VersionKeysBecomeDecimalAndTheNewestServes) {
  EventCatalogue catalogue;
  std::string error;
  ASSERT_EQ(parse_event_catalogue(R"({
    "km.raid.dg.1_2_x_cc_start": {"code": 20027, "severity": "info",
                                  "messages": {"0": "A ${dg_id}", "2": "B ${dg_id}", "010": "C"}},
    "km.raid.old": {"code": 7.9, "severity": "Warning", "messages": {"00": "zero"}}
  })", catalogue, error), 0) << error;

  const auto& versions = catalogue.by_name.at("km.raid.dg.1_2_x_cc_start").messages();
  // All versions stay available under the name, while by_code holds the newest one alone.
  EXPECT_EQ(versions.size(), 3);
  EXPECT_EQ(versions.at("0"), "A ${dg_id}");
  EXPECT_EQ(versions.at("2"), "B ${dg_id}");
  EXPECT_EQ(versions.at("10"), "C");
  EXPECT_EQ(catalogue.by_code.at(20027).message_version, 10u);
  EXPECT_EQ(catalogue.by_code.at(20027).template_text, "C");

  // A floating-point code is truncated; the severity match is exact lower case.
  const EventTypeInfo& old = catalogue.by_code.at(7);
  // "Warning" with a capital is not recognised and falls back to 10, where "warning" would give
  // 20. The entry is still accepted, and its by_name record keeps the word as it was written.
  EXPECT_EQ(old.severity, 10);
  EXPECT_EQ(old.template_text, "zero");
  // "00" is brought to decimal form like "010" above, so it is found under "0".
  EXPECT_EQ(catalogue.by_name.at("km.raid.old").messages().at("0"), "zero");
  EXPECT_EQ(catalogue.by_name.at("km.raid.old").severity(), "Warning");
}

TEST(EventCatalogue, ParseRefusesMalformedTexts) {
  const std::string builtin(builtin_event_catalogue());
  // The list runs from texts that are not JSON, through a wrong top-level type, to entries with
  // one fault each: a code that is missing, negative or a string, a severity that is missing or a
  // number, and messages that are missing, not an object, empty, under a key that is not a plain
  // number, or not a string.
  const std::vector<std::string> broken = {
      "",
      "not json",
      builtin.substr(0, builtin.size() / 2),
      "[]",
      R"({"e": 5})",
      R"({"e": {"severity": "info", "messages": {"0": "x"}}})",
      R"({"e": {"code": -1, "severity": "info", "messages": {"0": "x"}}})",
      R"({"e": {"code": "1", "severity": "info", "messages": {"0": "x"}}})",
      R"({"e": {"code": 1, "messages": {"0": "x"}}})",
      R"({"e": {"code": 1, "severity": 10, "messages": {"0": "x"}}})",
      R"({"e": {"code": 1, "severity": "info"}})",
      R"({"e": {"code": 1, "severity": "info", "messages": ["x"]}})",
      R"({"e": {"code": 1, "severity": "info", "messages": {}}})",
      R"({"e": {"code": 1, "severity": "info", "messages": {"v1": "x"}}})",
      R"({"e": {"code": 1, "severity": "info", "messages": {"-1": "x"}}})",
      R"({"e": {"code": 1, "severity": "info", "messages": {"0": 5}}})",
  };
  for (const std::string& text : broken) {
    // Starts from a filled catalogue, so a parser that cleared or partly overwrote its output
    // before finding the fault would show up in the size check below.
    EventCatalogue catalogue = parse_builtin();
    std::string error;
    EXPECT_EQ(parse_event_catalogue(text, catalogue, error), -22) << text;
    // The caller gets the reason in words too, not just the return code.
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(catalogue.by_code.size(), kCatalogue.size()) << "left as it was: " << text;
  }
}

TEST_F(StoreMachineTest, WithoutL10nFileTheBuiltInServes) {
  // This form of remove reports an absent file by returning false, so the line works whether or
  // not the fixture has written one.
  std::filesystem::remove(l10n_file());
  EventCatalogue catalogue;
  // A missing file is a normal start and not a failure: the result is 0 and the log line is at
  // info level.
  ASSERT_EQ(load_event_catalogue(catalogue), 0);
  EXPECT_EQ(catalogue.by_code.size(), kCatalogue.size());
  EXPECT_EQ(catalogue.by_code.at(20027).severity, 10);
  EXPECT_EQ(catalogue.by_code.at(20027).message_version, 0u);
  EXPECT_EQ(catalogue.by_code.at(20027).template_text, "DG${dg_id} CC has started.");
  EXPECT_EQ(log_.count("info No L10N file found, using built-in EN-US"), 1);
}

TEST_F(StoreMachineTest, AnL10nFileReplacesTheCatalogueWhole) {
  // The file redefines one built-in event with another severity and a second version, so each
  // value checked below differs from what the built-in catalogue would give.
  write_l10n(R"({"km.raid.dg.1_2_x_cc_start": {"code": 20027, "severity": "warning",
                 "messages": {"0": "A", "2": "B"}}})");
  EventCatalogue catalogue;
  ASSERT_EQ(load_event_catalogue(catalogue), 0);
  // The size is 1 and not the full count: the file is not merged over the built-in entries, and an
  // event it leaves out has no entry at all.
  ASSERT_EQ(catalogue.by_code.size(), 1u);
  EXPECT_EQ(catalogue.by_code.at(20027).severity, 20);
  EXPECT_EQ(catalogue.by_code.at(20027).message_version, 2u);
  EXPECT_EQ(catalogue.by_code.at(20027).template_text, "B");
  EXPECT_EQ(catalogue.by_name.at("km.raid.dg.1_2_x_cc_start").messages().size(), 2);
  // A file with fewer events than the built-in catalogue is accepted without a warning.
  EXPECT_TRUE(log_.messages_from(spdlog::level::warn).empty());
}

TEST_F(StoreMachineTest, BrokenL10nFilesFallBackToTheBuiltIn) {
  const std::string builtin(builtin_event_catalogue());
  // Three ways to be broken: not JSON at all, the built-in text cut 10 bytes short, and valid JSON
  // whose entry lacks its severity and messages. The last shows that a fault in the content leads
  // to the same fallback as a fault in the syntax.
  for (const std::string& text : {std::string("{ broken"), builtin.substr(0, builtin.size() - 10),
                                  std::string(R"({"e": {"code": 1}})")}) {
    write_l10n(text);
    // A new capture for each pass keeps the count at one error per text; the lines of earlier
    // passes would otherwise add up.
    hw_test::LogCapture log;
    EventCatalogue catalogue;
    // The broken file is reported in the log and not to the caller, who gets 0 and a complete
    // catalogue.
    ASSERT_EQ(load_event_catalogue(catalogue), 0);
    EXPECT_EQ(catalogue.by_code.size(), kCatalogue.size());
    EXPECT_EQ(log.starting_with("error Parsing L10N json file failed: ").size(), 1u) << text;
  }
}

// The template is gone through once and inserted values are not scanned again: with a = "${b}" and
// b = "B", "${a}${b}" gives "${b}B" and not "BB". This also lets a value contain its own
// placeholder without looping.
TEST(EventMessage, FormatsPlaceholders) {
  struct FormatCase {
    const char* template_text;
    std::map<std::string, std::string> keys;
    const char* text;
  };
  const std::vector<FormatCase> cases = {
      {"DG${dg_id} inconsistency fixed at block ${dg_offset}", {{"dg_id", "2"}},
       "DG2 inconsistency fixed at block ???"},
      {"Physical Drive ${pd_id} state has transitioned from ${st_old} to online.",
       {{"pd_id", "3"}, {"st_old", "rebuild"}},
       "Physical Drive 3 state has transitioned from rebuild to online."},
      {"empty ${} key", {{"", "x"}}, "empty ${} key"},
      {"DG${dg_id}", {{"dg_id", "${dg_id}"}}, "DG${dg_id}"},
      {"${a}${b}", {{"a", "${b}"}, {"b", "B"}}, "${b}B"},
      {"${a}", {{"a", ""}}, ""},
      {"no placeholders", {{"a", "1"}}, "no placeholders"},
      {"$${a}} {a} ${a", {{"a", "1"}}, "$1} {a} ${a"},
  };
  for (const FormatCase& c : cases)
    EXPECT_EQ(format_event_message(c.template_text, c.keys), c.text) << c.template_text;
}

TEST(EventMessage, StateChangeCodes) {
  // -1 means that the state has no event. The codes do not follow the order of the states (1 gives
  // 20001 but 2 gives 20005), so the mapping cannot be reduced to an offset. 0 and 10 lie just
  // outside the states that have one.
  const std::map<std::uint32_t, int> dg = {{0, -1},     {1, 20001}, {2, 20005}, {3, 20002},
                                           {4, 20004},  {5, 20006}, {6, 20000}, {7, 20007},
                                           {8, 20008},  {9, 20003}, {10, -1}};
  for (const auto& [state, code] : dg) EXPECT_EQ(dg_state_to_event_code(state), code) << state;
  // State 2 lies between states that have events but has none itself, so a plain range check would
  // not do here. State 8 gives 10000, the lowest of the drive codes, and 9 is past the end.
  const std::map<std::uint32_t, int> pd = {{0, -1},    {1, 10004}, {2, -1},    {3, 10001},
                                           {4, 10002}, {5, 10005}, {6, 10003}, {7, 10006},
                                           {8, 10000}, {9, -1}};
  for (const auto& [state, code] : pd) EXPECT_EQ(pd_state_to_event_code(state), code) << state;
}

}  // namespace
