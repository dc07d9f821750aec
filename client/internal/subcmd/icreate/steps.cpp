/*
 * Asks the questions of interactive creation and turns the answers into modes, ids, sizes or a yes
 * or no. Steps that offer server objects list them through the session's client, format one menu
 * line for each, and map the chosen index back to the object, so lines and candidates must stay in
 * the same order. Errors come back in the Result, but some steps also print them first, and a
 * caller has to know which before reporting them again. Nothing is kept between steps except what
 * the caller holds in its Session.
 */
#include "client/internal/subcmd/icreate/steps.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>

#include "client/internal/prompt/prompts.h"
#include "client/pkg/common/printable_text.h"
#include "client/pkg/common/size_text.h"
#include "client/pkg/common/text_trim.h"

namespace dravoctl::subcmd::icreate {

namespace {

constexpr size_t kPageRows = 12;
// Unit of a physical drive's sector_num: 2048 sectors are shown as the size of 1048576 bytes.
constexpr std::uint64_t kSectorBytes = 512;
// Unit of a drive group's block counts: 262144 blocks make 1073741824 bytes.
constexpr std::uint64_t kBlockBytes = 4096;

// Sorted by name as text, which is the menu's order.
const std::map<std::string, dvapi::DriveGroupMode> kRaidModes = {
    {"RAID0", dvapi::DGM_RAID0}, {"RAID1", dvapi::DGM_RAID1}, {"RAID10", dvapi::DGM_RAID10},
    {"RAID5", dvapi::DGM_RAID5}, {"RAID6", dvapi::DGM_RAID6}};

// Flushing at once keeps the line in order with output that goes to the other stream.
void PrintLine(std::FILE* stream, const std::string& text) {
  std::fprintf(stream, "%s\n", text.c_str());
  std::fflush(stream);
}

// A failed confirmation counts as no, its error printed on standard output when `print`.
Result<bool> AskConfirmation(const std::string& question, bool print) {
  const Result<bool> answer = prompt::Confirm(question, false);
  if (!answer.ok() && print) PrintLine(stdout, answer.error->message());
  return answer;
}

}  // namespace

// The capacity is computed from the sector count, unlike NVMeDriveLine, which gets bytes directly.
std::string PhysicalDriveLine(const dvapi::PhysicalDriveInfo& pd) {
  return fmt::format("PD ID:{}, NQN/WWID:{}, Model:{}, Capacity:{}", pd.pd_id(),
                     common::PrintableText(pd.guid()),
                     common::PrintableText(common::TrimTrailingBlanks(pd.model())),
                     common::SizeText(pd.sector_num() * kSectorBytes));
}

// A negative node means that none is known and shows as N/A. NVMe model names are fixed-width
// fields padded with blanks, so the padding is cut before the text is joined.
std::string NVMeDriveLine(const dvapi::NVMeDrive& d) {
  return fmt::format("NUMA:{}, Device Path:{}, NQN/WWID:{}, Model:{}, Capacity:{}",
                     d.numa_node() < 0 ? "N/A" : std::to_string(d.numa_node()), d.dev_path(),
                     common::PrintableText(d.nqn()),
                     common::PrintableText(common::TrimTrailingBlanks(d.model())),
                     common::BinarySizeText(d.capacity()));
}

std::string DriveGroupLine(const dvapi::DriveGroupAbstract& dg) {
  return fmt::format("DG ID: {}, Mode: {}, VD Num: {}, Capacity: {}, Free: {}, Used: {}", dg.dg_id(),
                     dvapi::DriveGroupMode_Name(dg.mode()), dg.vd_num(),
                     common::SizeText(dg.block_num() * kBlockBytes),
                     common::SizeText(dg.free_block_num() * kBlockBytes),
                     common::SizeText(dg.used_block_num() * kBlockBytes));
}

// The prompt answers an index into the names, which leads back to the mode through the map. The
// lookup cannot miss, because the names were taken from that same map.
Result<dvapi::DriveGroupMode> SelectRAIDMode() {
  std::vector<std::string> names;
  for (const auto& [name, mode] : kRaidModes) names.push_back(name);
  const Result<size_t> chosen = prompt::Select("Drive group RAID mode:", names);
  if (!chosen.ok()) return *chosen.error;
  return kRaidModes.at(names[chosen.value]);
}

Result<std::vector<std::uint32_t>> SelectPhysicalDrives(Session& s) {
  dvapi::PhysicalDriveListRequest request;
  request.set_dg_id(-1);
  request.set_free(true);
  dvapi::PhysicalDriveListReply reply;
  const grpc::Status status = s.client.PhysicalDriveList(api::CallContext(s.deadline).get(), request, &reply);
  if (!status.ok()) {
    // This step reports a failed call on standard error itself and also returns it.
    const Error error = api::StatusError(status);
    std::fprintf(stderr, "List physical drive failed: %s\n", common::LoggedText(error.message()).c_str());
    return error;
  }
  std::vector<std::string> lines;
  for (const dvapi::PhysicalDriveInfo& pd : reply.physical_drives()) lines.push_back(PhysicalDriveLine(pd));
  const Result<std::vector<size_t>> chosen =
      prompt::MultiSelect("Choose one or more physical drives:", lines, kPageRows);
  if (!chosen.ok()) {
    PrintLine(stdout, chosen.error->message());
    return *chosen.error;
  }
  std::vector<std::uint32_t> ids;
  // Every listed drive got a line, so a menu index is also the index in the reply.
  for (size_t i : chosen.value) ids.push_back(std::uint32_t(reply.physical_drives(int(i)).pd_id()));
  return ids;
}

Result<bool> DriveGroupCreateConfirm() { return AskConfirmation("Create new drive group now?", true); }

Result<std::vector<std::string>> SelectNVMeDrives(Session& s, std::int32_t numa_node) {
  dvapi::NVMeDriveListReply reply;
  const grpc::Status status =
      s.client.NVMeDriveList(api::CallContext(s.deadline).get(), dvapi::NVMeDriveListRequest(), &reply);
  if (!status.ok()) return api::StatusError(status);
  // These pointers point into the reply, which must stay alive and unchanged until the names are
  // copied out below.
  std::vector<const dvapi::NVMeDrive*> candidates;
  // With a node given, drives that report a different or negative node drop out.
  for (const dvapi::NVMeDrive& d : reply.nvme_drives())
    if (!d.binded() && (numa_node == -1 || d.numa_node() == numa_node)) candidates.push_back(&d);
  // Stops before the prompt, so the user never faces an empty menu.
  if (candidates.empty()) return Error::Status(1, "No available NVMe drives");
  std::vector<std::string> lines;
  for (const dvapi::NVMeDrive* d : candidates) lines.push_back(NVMeDriveLine(*d));
  const Result<std::vector<size_t>> chosen =
      prompt::MultiSelect("Choose one or more NVMe devices:", lines, kPageRows);
  if (!chosen.ok()) return *chosen.error;
  std::vector<std::string> nqns;
  // Indexes count the filtered candidates, not the reply. If the reply holds A (bound), B and C,
  // index 0 means B.
  for (size_t i : chosen.value) nqns.push_back(candidates[i]->nqn());
  return nqns;
}

// The error is not printed here, because the physical drive command prints it with its own result.
Result<bool> PhysicalDriveCreateConfirm() {
  return AskConfirmation("Create new physical drive now?", false);
}

Result<dvapi::DriveGroupAbstract> SelectDriveGroup(Session& s) {
  dvapi::DriveGroupListRequest request;
  request.set_all(true);
  dvapi::DriveGroupListReply reply;
  const grpc::Status status = s.client.DriveGroupList(api::CallContext(s.deadline).get(), request, &reply);
  if (!status.ok()) {
    const Error error = api::StatusError(status);
    std::fprintf(stderr, "List drive group failed: %s\n", common::LoggedText(error.message()).c_str());
    return error;
  }
  std::vector<std::string> lines;
  for (const dvapi::DriveGroupAbstract& dg : reply.drive_groups()) lines.push_back(DriveGroupLine(dg));
  const Result<size_t> chosen = prompt::Select("Select drive group:", lines);
  if (!chosen.ok()) {
    PrintLine(stderr, chosen.error->message());
    return *chosen.error;
  }
  std::fprintf(stderr, "{%s %zu}", lines[chosen.value].c_str(), chosen.value);
  std::fflush(stderr);
  // The group is copied out, since the reply ends with this function.
  return reply.drive_groups(int(chosen.value));
}

// The answer is in bytes. With 1073741824 bytes free, the prompt offers that number as its
// default, and a blank answer takes all of it. Text that ParseSize refuses and a size of zero come
// back as errors.
Result<std::uint64_t> AskVirtualDriveSize(std::uint64_t free_bytes) {
  const std::string shown = std::to_string(free_bytes);
  const Result<std::string> answer =
      prompt::Input(fmt::format("Virtual drive size (default: {}):", shown), shown);
  if (!answer.ok()) return *answer.error;
  // Trimming first makes an answer of blanks alone count as empty, so it selects the default
  // instead of failing to parse.
  const std::string text = common::TrimSpace(answer.value);
  if (text.empty()) return free_bytes;
  const Result<std::uint64_t> size = common::ParseSize(text);
  if (!size.ok()) return size;
  if (size.value == 0) return Error::Plain("VD size MUST greater than 0");
  return size;
}

// Prints a prompt error itself, because the virtual drive command reports only a cancel in that
// case and the reason would be lost.
Result<bool> VirtualDriveCreateConfirm() { return AskConfirmation("Create new virtual drive now?", true); }

}  // namespace dravoctl::subcmd::icreate
