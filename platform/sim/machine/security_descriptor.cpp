// ConvertStringSecurityDescriptorToSecurityDescriptorW for the DACL forms the
// system uses: "D:" or "D:P", then access-allowed ACEs "(A;flags;rights;;;SID)"
// with a two-letter account. Owner, group and audit parts are refused.
// SetKernelObjectSecurity gives a host file the mode such a descriptor means.
#include "platform/sim/machine/security_descriptor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/sim/machine/io_handles.h"
#include "platform/sim/wide_text.h"
#include "platform/win32_security.h"

namespace sim {
namespace {

// Leading bytes of each descriptor made here. The conversion below writes them and
// administrators_only compares them before it reads the flag, so a block that starts with other
// bytes counts as not restricted.
constexpr char kMagic[4] = {'S', 'D', 's', 'm'};

// One flat malloc block without inner pointers: the DACL's meaning is reduced to a flag at
// conversion, and the text, flags and rights are not kept.
struct Descriptor {
  char magic[4];
  plat::DWORD administrators_only;
};

// The accounts of the ACEs of "(A;..;..;;;XX)(A;..)"; false on anything else.
bool ace_accounts(std::string text, std::set<std::string>& accounts) {
  // Each pass cuts one parenthesised ACE off the front. Empty text succeeds with no accounts, so a
  // bare "D:P" converts too.
  while (!text.empty()) {
    if (text.front() != '(') return false;
    const std::size_t close = text.find(')');
    if (close == std::string::npos) return false;
    const std::string ace = text.substr(1, close - 1);
    text.erase(0, close + 1);
    if (!ace.starts_with("A;")) return false;
    // The account is what follows the last semicolon and must be two characters. For "A;;FA;;;BA"
    // the last semicolon is at 7 and the size is 10, leaving 2. A SID written out in full is
    // refused.
    const std::size_t last = ace.rfind(';');
    if (last == std::string::npos || ace.size() - last - 1 != 2) return false;
    accounts.insert(ace.substr(last + 1));
  }
  return true;
}

}  // namespace

bool administrators_only(plat::PSECURITY_DESCRIPTOR descriptor) {
  if (!descriptor) return false;
  const auto* ours = static_cast<const Descriptor*>(descriptor);
  return std::memcmp(ours->magic, kMagic, sizeof kMagic) == 0 && ours->administrators_only != 0;
}

bool administrators_only(const plat::SECURITY_ATTRIBUTES* security) {
  return security && administrators_only(security->lpSecurityDescriptor);
}

}  // namespace sim

namespace plat {

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size) {
  if (!text || !descriptor || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string sddl = sim::to_utf8(text);
  std::set<std::string> accounts;
  // "D:P" has to be tried first, because it also starts with "D:"; taking only two characters
  // would leave a "P" before the first ACE and the parse would fail.
  const std::size_t aces = sddl.starts_with("D:P") ? 3 : sddl.starts_with("D:") ? 2 : 0;
  if (aces == 0 || !sim::ace_accounts(sddl.substr(aces), accounts)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* made = static_cast<sim::Descriptor*>(std::malloc(sizeof(sim::Descriptor)));
  if (!made) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(made->magic, sim::kMagic, sizeof sim::kMagic);
  const std::set<std::string> privileged{"BA", "SY"};
  // A subset test, which needs both ranges sorted, as std::set keeps them. {BA} and {BA, SY} give
  // true, {BA, WD} gives false. The empty set is a subset of everything, so it is ruled out first.
  made->administrators_only =
      !accounts.empty() && std::includes(privileged.begin(), privileged.end(), accounts.begin(),
                                         accounts.end());
  *descriptor = made;
  if (size) *size = sizeof(sim::Descriptor);
  return TRUE;
}

BOOL SetKernelObjectSecurity(HANDLE handle, SECURITY_INFORMATION information,
                             PSECURITY_DESCRIPTOR descriptor) {
  auto file = sim::find_handle_as<sim::FdHandle>(handle);
  if (!file || file->pipe()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(information & DACL_SECURITY_INFORMATION) || !descriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A descriptor without our leading bytes also ends up as 0644, since administrators_only is
  // false for it.
  if (::fchmod(file->fd(), sim::administrators_only(descriptor) ? 0600 : 0644) != 0) {
    SetLastError(sim::win32_error_of(errno));
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
