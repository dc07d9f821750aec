// `create drive_group <Mode> <PD_ID>...`
#include <map>

#include "client/internal/dvapi/connection.h"
#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvutils/presence_check.h"
#include "client/internal/subcmd/create/create.h"
#include "client/internal/subcmd/create/progress_dots.h"
#include "client/internal/subcmd/noun_command.h"
#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/id_ranges.h"

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// Highest PD id accepted, so ids run from 0 to 31.
constexpr std::uint32_t kMaxPdId = 31;
// Offered by completion. ParseMode has its own table, with the lower-case forms too, so a new mode
// has to go into both.
const std::vector<std::string> kModeNames = {"RAID0", "RAID1", "RAID10", "RAID5", "RAID6"};

constexpr char kExample[] = R"(  # Create a RAID10 drive group from PD0 and PD1
  dravoctl create dg RAID10 0 1

  # Create a RAID5 drive group from PD0, PD1, PD2 and PD5
  dravoctl create dg RAID5 0 1 2 5
  dravoctl create dg RAID5 0-2 5

Modes: RAID0, RAID1, RAID10, RAID5, RAID6)";

struct DriveGroupCreateResult {
  std::uint32_t DgId = 0;
};

// Found by the JSON library through argument-dependent lookup, so it has to stay in the namespace
// of DriveGroupCreateResult.
void to_json(ordered_json& j, const DriveGroupCreateResult& r) {
  j = ordered_json{{"DgId", r.DgId}};
}

// The four bools are the targets of the flags; mode and pd_ids are set by PreRun, which has to
// succeed before Run reads them.
struct DgCreateOptions {
  bool background_init = false, force_clean = false, foreground_init = false, quiet = false;
  dvapi::DriveGroupMode mode = dvapi::DGM_UNKNOWN;
  common::IdList pd_ids;
};

// Upper or lower case as a whole; mixed case is refused.
std::optional<dvapi::DriveGroupMode> ParseMode(const std::string& word) {
  static const std::map<std::string, dvapi::DriveGroupMode> modes = {
      {"RAID0", dvapi::DGM_RAID0}, {"raid0", dvapi::DGM_RAID0},   {"RAID1", dvapi::DGM_RAID1},
      {"raid1", dvapi::DGM_RAID1}, {"RAID10", dvapi::DGM_RAID10}, {"raid10", dvapi::DGM_RAID10},
      {"RAID5", dvapi::DGM_RAID5}, {"raid5", dvapi::DGM_RAID5},   {"RAID6", dvapi::DGM_RAID6},
      {"raid6", dvapi::DGM_RAID6}};
  const auto it = modes.find(word);
  if (it == modes.end()) return std::nullopt;
  return it->second;
}

MaybeError PreRun(DgCreateOptions& o, cli::Command& cmd, const cli::Args& args) {
  if (const std::string m = common::MinArgs(args, 2); !m.empty())
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("{}", m));
  const std::optional<dvapi::DriveGroupMode> mode = ParseMode(args[0]);
  if (!mode)
    return dvoutput::OutputFailure(cmd, dvoutput::SyntaxError("Unsupported DG mode {}", args[0]));
  o.mode = *mode;
  // Each flag counts as 0 or 1: -b with -z gives 2 and is refused, one flag gives 1, and none
  // gives 0, for which InitType picks DGIT_DEFAULT.
  if (int(o.background_init) + int(o.foreground_init) + int(o.force_clean) > 1)
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
  // The mode word is skipped: for "RAID5 0-2 5" the parser gets "0-2" and "5" and yields 0, 1, 2
  // and 5.
  const Result<common::IdList> ids =
      common::ExpandRangeIdListArgs(cli::Args(args.begin() + 1, args.end()), 0, kMaxPdId);
  if (!ids.ok())
    return dvoutput::OutputFailure(
        cmd, dvoutput::SyntaxError("Specified PD ID incorrect: {}", ids.error->message()));
  o.pd_ids = ids.value;
  return std::nullopt;
}

// The order of the tests has no effect, since PreRun lets at most one of the three flags through.
dvapi::DriveGroupInitType InitType(const DgCreateOptions& o) {
  if (o.background_init) return dvapi::DGIT_BACKGROUND;
  if (o.foreground_init) return dvapi::DGIT_FOREGROUND;
  if (o.force_clean) return dvapi::DGIT_FORCE_CLEAN;
  return dvapi::DGIT_DEFAULT;
}

void PrintDriveGroupCreateResult(cli::Command& cmd, const DriveGroupCreateResult& r) {
  dvoutput::PrintCommandResult(cmd, std::nullopt, "DG" + std::to_string(r.DgId));
}

MaybeError Run(const DgCreateOptions& o, cli::Command& cmd) {
  const Result<std::shared_ptr<api::DravoAPIClient>> client = dvutils::ConnectForRun(cmd);
  // A failure to connect returns before the dots start, so none are printed for it.
  if (!client.ok()) return client.error;
  const api::Deadline deadline = api::CallDeadline();
  ProgressDots dots(o.quiet);
  dvapi::DriveGroupCreateRequest request;
  for (std::uint32_t id : o.pd_ids) request.add_pd_ids(id);
  request.set_mode(o.mode);
  request.set_description("");
  request.set_init_type(InitType(o));
  dvapi::DriveGroupCreateReply reply;
  // What CallContext returns is a temporary that lives to the end of this statement, so the
  // pointer from get() stays valid during the call. Taken out into a variable beforehand, that
  // pointer could dangle.
  const grpc::Status status =
      client.value->DriveGroupCreate(api::CallContext(deadline).get(), request, &reply);
  // Ends the dots before the status is looked at, as both the failure and the result are printed
  // after this.
  dots.Stop();
  if (!status.ok()) return dvoutput::OutputFailure(cmd, api::StatusError(status));
  const DriveGroupCreateResult result{static_cast<std::uint32_t>(reply.dg_id())};
  dvoutput::OutputCommandResult(cmd, std::nullopt, result, PrintDriveGroupCreateResult);
  return std::nullopt;
}

// The first word completes to a mode, later ones to existing PD ids not yet given. With PDs 0, 1
// and 2 and "RAID0 0" typed, 1 and 2 are left, which gives kCompNoFileComp; after "RAID0 0 1" only
// 2 is left, which gives kCompNoSpace. The count is taken before the filter by typed.
common::Completion Complete(const cli::Args& args, const std::string& typed) {
  if (args.empty())
    return {common::GetAllMatchedPrefix(kModeNames, typed), common::kCompNoFileComp};
  const std::vector<std::string> left = common::RemoveExistArgs(api::GetExistPDIDs(), args);
  return {common::GetAllMatchedPrefix(left, typed),
          left.size() < 2 ? common::kCompNoSpace : common::kCompNoFileComp};
}

}  // namespace

std::unique_ptr<cli::Command> CreateDriveGroupCommand() {
  auto options = std::make_shared<DgCreateOptions>();
  auto cmd = NounCommand("drive_group <Mode> <PD_ID>...", "dg", "Create a drive group", kExample);
  // The flags write through pointers into options, so that object must live as long as they can be
  // parsed.
  cli::FlagSet& flags = cmd->Flags();
  flags.Bool(&options->background_init, "background-init", 'b', false, "Background initialization");
  flags.Bool(&options->force_clean, "force-clean", 'f', false, "Ignore initialization(Danger)");
  flags.Bool(&options->foreground_init, "foreground-init", 'z', false,
             "Foreground initialization(Write Zeros)");
  flags.Bool(&options->quiet, "quiet", 'q', false, "Disable printing of dots");
  BindHooks(*cmd, options, PreRun, Run, Complete);
  return cmd;
}

}  // namespace dravoctl::subcmd
