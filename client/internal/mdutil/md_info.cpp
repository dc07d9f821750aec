/*
 * Builds the live picture of one md array from two sources: mdadm's key=value report gives the
 * level, slot count and names, and sysfs gives the members, state, progress and size.
 * GetMDInfoByUUID resolves a uuid to a device path through MdDevicePath and hands it to GetMDInfo.
 * A failed mdadm run or an unreadable size fails the query, while other unreadable sysfs files
 * become empty text that is mapped to a state. GetNvmeDevicePath is a separate lookup from a
 * subsystem NQN to a block device.
 */
#include "client/internal/mdutil/md_info.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "client/pkg/common/host_paths.h"
#include "client/pkg/common/linux_program.h"
#include "client/pkg/common/text_shape.h"
#include "client/pkg/common/text_trim.h"

namespace dravoctl::mdutil {

namespace fs = std::filesystem;

namespace {

constexpr char kSysVirtualBlock[] = "/sys/devices/virtual/block/";
constexpr char kMdUuidLink[] = "/dev/disk/by-id/md-uuid-";

// "../../md127" gives "md127"; text without a slash is returned whole.
std::string LastElement(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target of a link under the root prefix, as it is written; empty when unreadable.
std::string LinkTarget(const std::string& absolute_path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(common::LinuxPath(absolute_path), ec);
  return ec ? "" : target.string();
}

// For callers to whom a missing file and an empty one mean the same.
std::string ReadOrEmpty(const std::string& absolute_path) {
  const Result<std::string> text = readfile(absolute_path);
  return text.ok() ? text.value : "";
}

// Stops at the first character that is not a digit, so "12x" gives 12. No leading digit, or a
// number too large for 64 bits, leaves 0.
std::uint64_t Decimal(const std::string& text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Members of the array: rd<i> links to "dev-<name>", with the member's state beside it.
void ReadMembers(const std::string& md_dir, MD& md) {
  for (int i = 0; i < md.NrDevices; ++i) {
    const std::string rd = md_dir + "rd" + std::to_string(i);
    const std::string target = LinkTarget(rd);
    if (target.empty()) {
      // An unreadable slot keeps its place in Devices but gets no DeviceState entry, so a lookup
      // by drive does not find it.
      md.Devices[i] = "";
      continue;
    }
    // "dev-nvme1n1p3" has its only dash at 3, so the name is the rest, "nvme1n1p3".
    const size_t first = target.find('-');
    const size_t second = first == std::string::npos ? first : target.find('-', first + 1);
    const std::string name = first == std::string::npos
                                 ? ""
                                 : target.substr(first + 1, second == std::string::npos
                                                                ? std::string::npos
                                                                : second - first - 1);
    const std::string member = "/dev/" + name;
    md.Devices[i] = member;
    // Keyed by the whole drive, so member "/dev/nvme1n1p3" is found under "/dev/nvme1n1", the form
    // GetNvmeDevicePath returns. Should two slots lie on one drive, the later slot's state
    // replaces the earlier one.
    std::string& state = md.DeviceState[trimPartitionSuffix(member)];
    state = ReadOrEmpty(rd + "/state");
    const Result<std::string> recovery = readfile(rd + "/recovery_start");
    // Any recovery_start other than "none", an unreadable one included, overrides the state just
    // read.
    if (!recovery.ok() || recovery.value != "none") state = "rebuild";
  }
}

// "done / total" of sync_completed; a malformed text or a total of 0 leaves 0.
void ReadSyncProgress(const std::string& sync_completed, MD& md) {
  const size_t slash = sync_completed.find('/');
  if (slash == std::string::npos) return;
  const std::string done = common::TrimSpace(sync_completed.substr(0, slash));
  const std::string total = common::TrimSpace(sync_completed.substr(slash + 1));
  const auto all_digits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The digit test comes first because Decimal would accept "12x". The zero test guards the
  // division below and also catches a total that overflowed. "250 / 1000" passes and gives SyncPos
  // 250 and SyncStatus 25.
  if (!all_digits(done) || !all_digits(total) || Decimal(total) == 0) return;
  md.SyncPos = Decimal(done);
  md.SyncStatus = 100.0 * double(md.SyncPos) / double(Decimal(total));
}

// The order of the tests decides: an inactive array is OFFLINE whatever the other files say, and
// sync_completed counts only once degraded reads "1", so a sync running on an array that is not
// degraded still reads OPTIMAL. Only the last case fills the progress fields of `md`.
std::string ArrayState(const std::string& md_dir, MD& md) {
  if (ReadOrEmpty(md_dir + "array_state") == "inactive") return "OFFLINE";
  if (ReadOrEmpty(md_dir + "degraded") != "1") return "OPTIMAL";
  const std::string sync_completed = ReadOrEmpty(md_dir + "sync_completed");
  if (sync_completed == "none") return "DEGRADED";
  if (sync_completed == "delayed") return "REBUILD (pending)";
  ReadSyncProgress(sync_completed, md);
  return "REBUILD";
}

}  // namespace

Result<std::string> readfile(const std::string& absolute_path) {
  std::ifstream in(common::LinuxPath(absolute_path), std::ios::binary);
  if (!in) return Error::Plain("open " + absolute_path + ": cannot read");
  std::ostringstream text;
  // An empty file sets only the fail bit of `text`, so it yields "" and not an error.
  text << in.rdbuf();
  return common::TrimSpace(text.str());
}

std::map<std::string, std::string> parseKeyValuePair(const std::string& text) {
  std::map<std::string, std::string> pairs;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Split at the first "=", so a value may itself hold one: "A=b=c" gives key "A" and value
    // "b=c".
    const size_t eq = line.find('=');
    if (eq != std::string::npos) pairs[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return pairs;
}

std::string trimPartitionSuffix(const std::string& device) {
  const bool is_path = device.starts_with('/');
  const size_t slash = device.find_last_of('/');
  const std::string dir = is_path ? device.substr(0, slash) : "";
  std::string name = is_path ? device.substr(slash + 1) : device;
  // Without a "p", find returns npos and substr keeps the whole name, so "nvme1n1" passes
  // unchanged.
  if (name.starts_with("nvme")) name = name.substr(0, name.find('p'));
  return is_path ? dir + "/" + name : name;
}

Result<MD> GetMDInfo(const std::string& device) {
  const std::string block = kSysVirtualBlock + LastElement(device);
  const std::string md_dir = block + "/md/";
  const Result<common::ProgramOutput> detail =
      common::RunProgram({"mdadm", "--misc", "--query", "--detail", "-Y", device});
  if (!detail.ok() || detail.value.exit_code != 0) return Error::Plain("failed to get MD info");
  // Not const, because operator[] inserts an empty text for an absent key; a report without
  // MD_DEVICES therefore gives 0 slots.
  std::map<std::string, std::string> keys = parseKeyValuePair(detail.value.output);
  MD md;
  md.Level = keys["MD_LEVEL"];
  md.NrDevices = int(Decimal(keys["MD_DEVICES"]));
  md.UUID = keys["MD_UUID"];
  md.Name = keys["MD_NAME"];
  md.Metadata = keys["MD_METADATA"];
  // Needs NrDevices from above, which bounds the walk over the rd<i> links.
  ReadMembers(md_dir, md);
  md.State = ArrayState(md_dir, md);
  const Result<std::string> size = readfile(block + "/size");
  if (!size.ok()) return Error::Plain("failed to get MD size");
  // sysfs counts size in 512-byte sectors whatever the drive's block size: 2048 becomes 1048576
  // bytes.
  md.Capacity = Decimal(size.value) * 512;
  return md;
}

Result<MD> GetMDInfoByUUID(const std::string& uuid) {
  const std::string device = MdDevicePath(uuid);
  if (device.empty()) return Error::Plain("failed to get MD id");
  return GetMDInfo(device);
}

std::string MdDevicePath(const std::string& uuid) {
  // The uuid comes from the configuration file; it must not lead the path out of the folder.
  if (!common::IsUuidText(uuid)) return "";
  // The link is relative, such as "../../md127"; only its last element is used, giving
  // "/dev/md127".
  const std::string target = LinkTarget(kMdUuidLink + uuid);
  return target.empty() ? "" : "/dev/" + LastElement(target);
}

Result<std::string> GetNvmeDevicePath(const std::string& nqn) {
  std::error_code ec;
  fs::directory_iterator entries(common::LinuxPath("/sys/block"), ec);
  if (ec) return Error::Plain("open /sys/block: " + ec.message());
  std::vector<std::string> names;
  for (const fs::directory_entry& e : entries) names.push_back(e.path().filename().string());
  // Directory order is not fixed; sorting makes the same device win each time when several
  // namespaces share one NQN. The order is by text, so "nvme10n1" precedes "nvme2n1".
  std::sort(names.begin(), names.end());
  // Passes "nvme0n1" but not "nvme0c0n1", the per-path name under NVMe multipath, nor other block
  // devices.
  static const std::regex kNvmeName(R"(nvme\d+n\d+$)");
  for (const std::string& name : names) {
    if (!std::regex_search(name, kNvmeName)) continue;
    const Result<std::string> subsys = readfile("/sys/block/" + name + "/device/subsysnqn");
    // A device whose NQN cannot be read is passed over. The file text is trimmed, so `nqn` has to
    // come trimmed too.
    if (subsys.ok() && subsys.value == nqn) return "/dev/" + name;
  }
  return Error::Plain("subnqn " + nqn + " not found");
}

}  // namespace dravoctl::mdutil
