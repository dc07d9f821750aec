// Result lines, JSON text, state texts, tables and event texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/internal/cli/command.h"
#include "client/internal/dvoutput/command_names.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/json_text.h"
#include "client/internal/dvoutput/state_text.h"
#include "client/internal/dvoutput/table.h"
#include "client/internal/dvutils/event_text.h"
#include "platform/sim/testing/fresh_root.h"

namespace dravoctl::dvoutput {
namespace {

// Feeds fixed inputs to the client's text functions and compares the answers with exact strings,
// so a change in wording, spacing or key order fails here. The name and result tests build small
// command trees, because titles and component names come from a command's place in its tree. The
// event test also needs a file: under a fresh root it writes, loads and then breaks the catalogue.
TEST(Names, TitleCaseAndComponentType) {
  // A letter at the start or after a blank or hyphen is raised; one after an underscore or digit
  // is not.
  const std::pair<const char*, const char*> cases[] = {
      {"create", "Create"},     {"physical_drive", "Physical_drive"},
      {"dravoctl", "Dravoctl"}, {"a b-c", "A B-C"},
      {"x9y", "X9y"},           {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TitleCase(in), out);

  // Each parent owns its child through the unique_ptr and hands back a reference, so root must
  // outlive verb and noun.
  cli::Command root("dravoctl");
  cli::Command& verb = root.AddCommand(std::make_unique<cli::Command>("create"));
  cli::Command& noun = verb.AddCommand(std::make_unique<cli::Command>("a_b_c_d_e <x>"));
  EXPECT_EQ(CommandTitle(noun), "Create");
  EXPECT_EQ(CommandTitle(verb), "Dravoctl");
  // The argument part is dropped and the first three underscores become blanks; the fourth stays,
  // hence d_e.
  EXPECT_EQ(ComponentType(noun), "a b c d_e");
}

TEST(Results, LinesAndJsonRecord) {
  cli::Command root("dravoctl");
  cli::Command& verb = root.AddCommand(std::make_unique<cli::Command>("describe"));
  cli::Command& noun = verb.AddCommand(std::make_unique<cli::Command>("physical_drive"));
  EXPECT_EQ(ResultLine(MakeCommandResult(noun, std::nullopt, std::nullopt)),
            "Describe physical drive successfully.");
  const CommandResult failed =
      MakeCommandResult(noun, Error::Status(5, "PD 3 not found"), std::nullopt);
  EXPECT_EQ(ResultLine(failed), "Describe physical drive failed: PD 3 not found");
  // A result that was not given is written as null rather than left out.
  EXPECT_EQ(ResultJson(failed),
            "{\n    \"ErrorCode\": 5,\n    \"ErrorMessage\": \"PD 3 not found\",\n    \"Result\": "
            "null\n}");
  // A plain error counts as code 2.
  EXPECT_EQ(MakeCommandResult(noun, Error::Plain("bad"), std::nullopt).ErrorCode, 2u);
  EXPECT_EQ(ExtractCodeMessage(std::nullopt).code, 0u);
  EXPECT_EQ(GetIdStr(-1), "N/A");
  EXPECT_EQ(GetIdStr(7), "7");
}

TEST(Json, EscapesNullsListsMapOrderAndBadUtf8) {
  // ordered_json keeps insertion order, so Zeta stays ahead of Alpha.
  ordered_json record;
  record["Zeta"] = "<a & b>";
  // The byte 0xff cannot occur in UTF-8; it comes out as U+FFFD instead of failing the encoding.
  record["Alpha"] = std::string("ok\xff");
  record["Built"] = JsonList(std::vector<int>{});
  record["Copied"] = JsonReplyList(std::vector<int>{});
  // std::map sorts its keys by byte value, which puts B before a.
  record["Map"] = std::map<std::string, int>{{"b", 2}, {"B", 1}, {"a", 0}};
  EXPECT_EQ(EncodeJson(record),
            "{\n"
            "    \"Zeta\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "    \"Alpha\": \"ok\xEF\xBF\xBD\",\n"
            "    \"Built\": [],\n"
            "    \"Copied\": null,\n"
            "    \"Map\": {\n        \"B\": 1,\n        \"a\": 0,\n        \"b\": 2\n    }\n"
            "}");
}

TEST(States, PhysicalDriveTable) {
  struct Case {
    dvapi::PhysicalDriveState pd;
    dvapi::DriveGroupState dg;
    std::uint64_t cur, end;
    std::int32_t dg_id, rebuilding;
    const char* hotspare;
    StateText want;
  };
  // Progress is cur / end with two decimals: 1 of 4 is 25.00%, and an end of 0 gives 0.00% even at
  // cur 5. In RECOVERY the status is in-progress when rebuilding equals dg_id and pending when it
  // differs; the DEGRADED rows are in-progress although the two differ. A state without a name
  // shows its number.
  const Case cases[] = {
      {dvapi::PDS_UNCONFIGURED_GOOD,
       dvapi::DGS_UNKNOWN,
       0,
       0,
       -1,
       -1,
       "",
       {"UNCONFIGURED_GOOD", "", ""}},
      {dvapi::PDS_ONLINE,
       dvapi::DGS_OPTIMAL,
       0,
       0,
       0,
       -1,
       "DG0",
       {"ONLINE (HOTSPARE: DG0)", "", ""}},
      {dvapi::PDS_REBUILD,
       dvapi::DGS_RECOVERY,
       1,
       4,
       0,
       0,
       "",
       {"REBUILD", "25.00%", "in-progress"}},
      {dvapi::PDS_REBUILD, dvapi::DGS_RECOVERY, 1, 4, 0, 1, "", {"REBUILD", "25.00%", "pending"}},
      {dvapi::PDS_REBUILD, dvapi::DGS_FAILED, 1, 3, 0, 0, "", {"REBUILD", "33.33%", "failed"}},
      {dvapi::PDS_REBUILD, dvapi::DGS_RESCUE, 1, 3, 0, 0, "", {"REBUILD", "33.33%", "failed"}},
      {dvapi::PDS_REBUILD, dvapi::DGS_RESYNC, 1, 3, 0, 0, "", {"REBUILD", "33.33%", "pending"}},
      {dvapi::PDS_REBUILD, dvapi::DGS_DEGRADED, 0, 0, 0, 1, "", {"REBUILD", "0.00%", "in-progress"}},
      {dvapi::PDS_REBUILD,
       dvapi::DGS_DEGRADED,
       5,
       0,
       0,
       1,
       "",
       {"REBUILD", "0.00%", "in-progress"}},
      {static_cast<dvapi::PhysicalDriveState>(42),
       dvapi::DGS_UNKNOWN,
       0,
       0,
       0,
       0,
       "",
       {"42", "", ""}},
  };
  for (const Case& c : cases) {
    const StateText got =
        getPhysicalDriveState(c.pd, c.dg, c.cur, c.end, c.dg_id, c.rebuilding, c.hotspare);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.progress, c.want.progress) << c.want.state;
    EXPECT_EQ(got.status, c.want.status) << c.want.state;
  }
  dvapi::PhysicalDriveInfo info;
  info.set_state(dvapi::PDS_REBUILD);
  info.set_dg_state(dvapi::DGS_RECOVERY);
  info.set_rebuild_cur_pos(1);
  info.set_rebuild_end_pos(2);
  EXPECT_EQ(GetPDAState(info).progress, "50.00%");
}

TEST(States, DriveGroupTable) {
  struct Case {
    dvapi::DriveGroupState dg;
    bool running, error;
    std::int32_t rebuilding;
    StateText want;
  };
  // Every row is called with position 1 of 10 and group 0, yet only INIT shows 10.00%. Its
  // rebuilding value 1 is not group 0, hence pending.
  const Case cases[] = {
      {dvapi::DGS_OPTIMAL, false, false, -1, {"OPTIMAL", "", ""}},
      {dvapi::DGS_OPTIMAL, true, false, -1, {"OPTIMAL(cc)", "", ""}},
      {dvapi::DGS_OPTIMAL, true, true, -1, {"OPTIMAL(cc!)", "", ""}},
      {dvapi::DGS_OPTIMAL, false, true, -1, {"OPTIMAL(!)", "", ""}},
      {dvapi::DGS_RECOVERY, false, false, 0, {"RECOVERY", "", "in-progress"}},
      {dvapi::DGS_INIT, false, false, 1, {"INIT", "10.00%", "pending"}},
      {dvapi::DGS_PARTIALLY_DEGRADED, false, false, 0, {"PARTIALLY_DEGRADED", "", ""}},
  };
  for (const Case& c : cases) {
    const StateText got = getDriveGroupState(c.dg, 1, 10, 0, c.rebuilding, c.running, c.error);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.progress, c.want.progress) << c.want.state;
    EXPECT_EQ(got.status, c.want.status) << c.want.state;
  }
}

Table Rows(int n) {
  Table t{{"id", "dg.id", "numa_node"}, {}};
  for (int i = 0; i < n; ++i) t.rows.push_back({Cell(i), Cell("a"), Cell("N/A")});
  return t;
}

TEST(Tables, CountInTheFirstHeaderAboveThreeRows) {
  // Three rows are the most that get no count. Numbers align right and text left.
  EXPECT_EQ(RenderTable(Rows(3), 0, false),
            "│────│───────│───────────│\n"
            "│ ID │ DG ID │ NUMA NODE │\n"
            "│────│───────│───────────│\n"
            "│  0 │ a     │ N/A       │\n"
            "│  1 │ a     │ N/A       │\n"
            "│  2 │ a     │ N/A       │\n"
            "│────│───────│───────────│\n");
  // The count widens the first column to the six characters of ID (4), so 0 gets five blanks of
  // padding and the rule eight dashes.
  const std::string four = RenderTable(Rows(4), 0, true);
  EXPECT_NE(four.find("│ ID (4) │"), std::string::npos);
  EXPECT_NE(four.find("│      0 │ a     │ N/A       │\n│────────│"),
            std::string::npos);  // row lines
}

TEST(Tables, WrapsLongCellsAtBlanks) {
  const Table t{{"v1.2", "message"}, {{Cell("x"), Cell("one two three fourteen")}}};
  // Under the limit of 9, "one two" takes 7 columns and adding "three" would take 13. The column
  // then shrinks to its longest piece, "fourteen", at 8.
  EXPECT_EQ(RenderTable(t, 9, false),
            "│──────│──────────│\n"
            "│ V1.2 │ MESSAGE  │\n"
            "│──────│──────────│\n"
            "│ x    │ one two  │\n"
            "│      │ three    │\n"
            "│      │ fourteen │\n"
            "│──────│──────────│\n");
  // Both box characters take three bytes in UTF-8 but one column each.
  EXPECT_EQ(DisplayWidth("│─a"), 3u);
}

class EventTexts : public sim_test::FreshRoot {};

TEST_F(EventTexts, CatalogueKeyedByCodeAndPlaceHolders) {
  EXPECT_FALSE(dvutils::GetEventL10nMap().ok());  // no file
  const auto folder = root_ / "C" / "Program Files" / "Ostrevo" / "l10n";
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // load.
  std::ofstream(folder / "en-us.json")
      << R"({"PD_ADDED": {"code": 10001, "severity": "info", "messages": {"en": "PD ${pd_id} added"}}})";
  const auto events = dvutils::GetEventL10nMap();
  ASSERT_TRUE(events.ok());
  // The key is the code as text, not the name PD_ADDED.
  const dvutils::DravoEvent& added = events.value.at("10001");
  EXPECT_EQ(added.severity, "info");
  EXPECT_EQ(dvutils::ParseAndReplace(added.messages.at("en"), {{"pd_id", "3"}}), "PD 3 added");
  // A placeholder without a value and one without its closing brace are copied unchanged.
  EXPECT_EQ(dvutils::ParseAndReplace("${a} ${b} ${a", {{"a", "1"}}), "1 ${b} ${a");
  // Opening truncates the file and leaves broken JSON; the failure below shows that the catalogue
  // is read again, not remembered.
  std::ofstream(folder / "en-us.json") << "{";
  EXPECT_FALSE(dvutils::GetEventL10nMap().ok());
  EXPECT_EQ(dvutils::NumaNodeStr(-1), "N/A");
}

}  // namespace
}  // namespace dravoctl::dvoutput
