// Volume enumeration, mount points and the Windows folder.
#include "platform/win32_volumes.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "platform/sim/machine/handles.h"
#include "platform/sim/machine/machine.h"

namespace plat {
namespace {

constexpr char16_t kWindowsDir[] = u"C:\\Windows";

// The state behind a find handle: a copy of the volume names taken by FindFirstVolumeA, so one
// search walks one fixed list.
class VolumeSearch final : public sim::HandleObject {
 public:
  std::vector<std::string> names;
  // Index of the name the next FindNextVolumeA gives; names.size() means the search is exhausted.
  std::size_t next = 0;
};

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The length includes the terminator, and a name that does not fit is not written even in part.
BOOL give_name(const std::string& name, LPSTR out, DWORD length) {
  if (name.size() + 1 > length) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(out, name.c_str(), name.size() + 1);
  return TRUE;
}

// The length counts WCHARs but memcpy counts bytes, hence the factor.
BOOL give_wide(const std::u16string& text, LPWSTR out, DWORD length) {
  if (text.size() + 1 > length) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

// A letter of 0 marks a volume without a drive letter, which is skipped. Only the argument is
// raised to upper case, so the configured letter has to be upper case to be found.
const sim::Volume* volume_of_letter(char letter) {
  for (const sim::Volume& v : sim::Machine::get().volumes())
    if (v.config.letter && v.config.letter == std::toupper(static_cast<unsigned char>(letter))) return &v;
  return nullptr;
}

// Null becomes an empty string, which the callers' size checks then refuse.
std::u16string wide(LPCWSTR text) {
  std::u16string out;
  while (text && *text) out.push_back(*text++);
  return out;
}

}  // namespace

HANDLE FindFirstVolumeA(LPSTR volume_name, DWORD length) {
  auto search = std::make_shared<VolumeSearch>();
  for (const sim::Volume& v : sim::Machine::get().volumes()) search->names.push_back(v.guid_path);
  if (search->names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // A too small buffer fails before a handle is made, so the caller has nothing to close.
  if (!give_name(search->names[0], volume_name, length)) return INVALID_HANDLE_VALUE;
  search->next = 1;
  return sim::add_handle(std::move(search));
}

BOOL FindNextVolumeA(HANDLE find, LPSTR volume_name, DWORD length) {
  auto search = sim::find_handle_as<VolumeSearch>(find);
  if (!search) return fail(ERROR_INVALID_HANDLE);
  if (search->next >= search->names.size()) return fail(ERROR_NO_MORE_FILES);
  // The index moves only after the name was delivered, so a retry with a larger buffer gets the
  // same name.
  if (!give_name(search->names[search->next], volume_name, length)) return FALSE;
  ++search->next;
  return TRUE;
}

BOOL FindVolumeClose(HANDLE find) {
  if (!sim::find_handle_as<VolumeSearch>(find)) return fail(ERROR_INVALID_HANDLE);
  sim::close_handle(find);
  return TRUE;
}

// Works from the text alone and does not ask whether the drive exists: "d:\data\x" gives "D:\",
// which needs a length of 4.
BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path_name, DWORD length) {
  const std::u16string name = wide(file_name);
  if (name.size() < 2 || name[1] != u':' || name[0] > 0x7F || !std::isalpha(static_cast<int>(name[0])))
    return fail(ERROR_INVALID_NAME);
  return give_wide(std::u16string{static_cast<char16_t>(std::toupper(static_cast<int>(name[0]))), u':', u'\\'},
                   volume_path_name, length);
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR volume_name, DWORD length) {
  const std::u16string point = wide(mount_point);
  // Only the form "C:\" passes; "C:" and longer paths are refused. The 0x7F limit protects the
  // cast to char below, which could otherwise cut U+0143 to 0x43, the letter C.
  if (point.size() != 3 || point[1] != u':' || point[2] != u'\\' || point[0] > 0x7F)
    return fail(ERROR_INVALID_PARAMETER);
  const sim::Volume* v = volume_of_letter(static_cast<char>(point[0]));
  if (!v) return fail(ERROR_FILE_NOT_FOUND);
  return give_wide(sim::to_utf16(v->guid_path), volume_name, length);
}

// Bit 0 stands for A, so volumes C and D give binary 1100, or 0xC.
DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (const sim::Volume& v : sim::Machine::get().volumes())
    if (v.config.letter) mask |= 1u << (v.config.letter - 'A');
  return mask;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  // sizeof counts the terminator, so n is 10: size 10 writes nothing and returns 11, size 11
  // writes the path and returns 10.
  const UINT n = sizeof kWindowsDir / sizeof(char16_t) - 1;
  if (!buffer || size <= n) return n + 1;  // the size it needs, terminator included
  std::memcpy(buffer, kWindowsDir, sizeof kWindowsDir);
  return n;
}

}  // namespace plat
