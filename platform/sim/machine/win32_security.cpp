// Processes, tokens and SIDs from the Linux machine's own accounts. A token is
// the process's effective uid when it was opened; a process id that stands
// for an account (account_process.h) opens as a process running as it. uid 0 runs as LocalSystem
// (S-1-5-18); any other uid as S-1-22-1-<uid>. uid 0 and the uid of the process
// asking (the server's own account) are administrators: their tokens are
// elevated and hold an enabled Administrators group; every token holds Users.
#include "platform/win32_security.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine/account_process.h"
#include "platform/sim/machine/handles.h"

namespace plat {
namespace {

constexpr DWORD kRootUid = 0;
constexpr DWORD kUnixUserAuthority = 22;  // S-1-22-1-<uid>
constexpr DWORD kBuiltinDomain = 32;       // S-1-5-32-<rid>
constexpr DWORD kAdministratorsRid = 544;
constexpr DWORD kUsersRid = 545;
constexpr DWORD kLocalSystemRid = 18;
constexpr BYTE kNtAuthority = 5;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A SID's bytes: revision 1, the count, the 48-bit authority (big-endian), then
// the sub-authorities (little-endian words).
std::vector<BYTE> sid_bytes(BYTE authority, std::vector<DWORD> sub_authorities) {
  std::vector<BYTE> sid{1, static_cast<BYTE>(sub_authorities.size()), 0, 0, 0, 0, 0, authority};
  for (const DWORD sub : sub_authorities)
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<BYTE>(sub >> shift));
  return sid;
}

std::size_t sid_length(PSID sid) { return 8 + 4 * std::size_t{static_cast<const BYTE*>(sid)[1]}; }

std::vector<BYTE> well_known_sid(WELL_KNOWN_SID_TYPE type) {
  switch (type) {
    case WinLocalSystemSid: return sid_bytes(kNtAuthority, {kLocalSystemRid});
    case WinBuiltinAdministratorsSid: return sid_bytes(kNtAuthority, {kBuiltinDomain, kAdministratorsRid});
  }
  return {};
}

class ProcessQuery final : public sim::HandleObject {
 public:
  explicit ProcessQuery(DWORD pid) : pid_(pid) {}
  DWORD pid() const { return pid_; }

 private:
  const DWORD pid_;
};

class AccessToken final : public sim::HandleObject {
 public:
  explicit AccessToken(DWORD uid) : uid_(uid) {}

  bool administrator() const { return uid_ == kRootUid || uid_ == ::geteuid(); }
  std::vector<BYTE> user() const {
    return uid_ == kRootUid ? well_known_sid(WinLocalSystemSid)
                            : sid_bytes(kUnixUserAuthority, {1, uid_});
  }
  std::vector<std::vector<BYTE>> groups() const {
    std::vector<std::vector<BYTE>> all{sid_bytes(kNtAuthority, {kBuiltinDomain, kUsersRid})};
    if (administrator()) all.push_back(well_known_sid(WinBuiltinAdministratorsSid));
    return all;
  }

 private:
  const DWORD uid_;
};

// The effective uid of a running process, or the account a process id stands
// for; false when the process is gone.
bool effective_uid(DWORD pid, DWORD& uid) {
  if (sim::is_account_process_id(pid)) {
    uid = sim::account_of_process_id(pid);
    return true;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) {
      uid = effective;
      return true;
    }
  }
  return false;
}

// Writes `header` bytes (a count word when not empty), the SID_AND_ATTRIBUTES
// records and then their SIDs straight into the caller's buffer, so that the
// records' pointers aim into it.
BOOL copy_sids(std::size_t header, DWORD count_word, const std::vector<std::vector<BYTE>>& sids,
               DWORD attributes, LPVOID information, DWORD length, DWORD* return_length) {
  std::size_t size = header + sids.size() * sizeof(SID_AND_ATTRIBUTES);
  for (const auto& sid : sids) size += sid.size();
  if (return_length) *return_length = static_cast<DWORD>(size);
  if (!information || length < size) return fail(ERROR_INSUFFICIENT_BUFFER);
  auto* bytes = static_cast<BYTE*>(information);
  if (header) std::memcpy(bytes, &count_word, sizeof count_word);
  BYTE* sid_at = bytes + header + sids.size() * sizeof(SID_AND_ATTRIBUTES);
  for (std::size_t i = 0; i < sids.size(); ++i) {
    std::memcpy(sid_at, sids[i].data(), sids[i].size());
    const SID_AND_ATTRIBUTES record{sid_at, attributes};
    std::memcpy(bytes + header + i * sizeof record, &record, sizeof record);
    sid_at += sids[i].size();
  }
  return TRUE;
}

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HANDLE OpenProcess(DWORD, BOOL, DWORD process_id) {
  DWORD uid = 0;
  if (process_id == 0 || !effective_uid(process_id, uid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return sim::add_handle(std::make_shared<ProcessQuery>(process_id));
}

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  const auto query = sim::find_handle_as<ProcessQuery>(process);
  if (!query || !token) return fail(ERROR_INVALID_HANDLE);
  DWORD uid = 0;
  if (!effective_uid(query->pid(), uid)) return fail(ERROR_INVALID_PARAMETER);
  *token = sim::add_handle(std::make_shared<AccessToken>(uid));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                         LPVOID information, DWORD length, DWORD* return_length) {
  const auto facts = sim::find_handle_as<AccessToken>(token);
  if (!facts) return fail(ERROR_INVALID_HANDLE);
  switch (information_class) {
    case TokenUser:
      return copy_sids(0, 0, {facts->user()}, 0, information, length, return_length);
    case TokenGroups: {
      const auto groups = facts->groups();
      return copy_sids(offsetof(TOKEN_GROUPS, Groups), static_cast<DWORD>(groups.size()), groups,
                       SE_GROUP_ENABLED, information, length, return_length);
    }
    case TokenElevation: {
      const TOKEN_ELEVATION elevation{facts->administrator() ? 1u : 0u};
      if (return_length) *return_length = sizeof elevation;
      if (!information || length < sizeof elevation) return fail(ERROR_INSUFFICIENT_BUFFER);
      std::memcpy(information, &elevation, sizeof elevation);
      return TRUE;
    }
  }
  return fail(ERROR_INVALID_PARAMETER);
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* size) {
  const std::vector<BYTE> bytes = well_known_sid(type);
  if (bytes.empty() || !size) return fail(ERROR_INVALID_PARAMETER);
  const DWORD available = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (!sid || available < bytes.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(sid, bytes.data(), bytes.size());
  return TRUE;
}

BOOL EqualSid(PSID first, PSID second) {
  return sid_length(first) == sid_length(second) &&
         std::memcmp(first, second, sid_length(first)) == 0;
}

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  const std::vector<BYTE> bytes = well_known_sid(type);
  return !bytes.empty() && bytes.size() == sid_length(sid) &&
         std::memcmp(sid, bytes.data(), bytes.size()) == 0;
}

}  // namespace plat
