/*
 * Translates between host file metadata and Windows attribute bits: the kept bits go through an
 * extended attribute, and the directory bit comes from stat.
 */
#include "platform/sim/machine/host_files.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "platform/sim/machine/io_handles.h"
#include "platform/win32_files.h"

namespace sim {
namespace {

constexpr const char* kAttributeName = "user.dravo.attributes";
constexpr plat::DWORD kKept =
    plat::FILE_ATTRIBUTE_READONLY | plat::FILE_ATTRIBUTE_HIDDEN | plat::FILE_ATTRIBUTE_SYSTEM;

}  // namespace

plat::DWORD file_attributes(const std::filesystem::path& host, plat::DWORD* error) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    // A missing file in an existing folder is "file not found"; when the parent folder is missing
    // too, it is "path not found".
    std::error_code ec;
    *error = errno == ENOENT && !std::filesystem::is_directory(host.parent_path(), ec)
                 ? plat::ERROR_PATH_NOT_FOUND
                 : win32_error_of(errno);
    return plat::INVALID_FILE_ATTRIBUTES;
  }
  plat::DWORD kept = 0;
  // An attribute that is absent, unreadable or of another size counts as no kept bits.
  if (::getxattr(host.c_str(), kAttributeName, &kept, sizeof kept) != sizeof kept) kept = 0;
  kept &= kKept;
  if (S_ISDIR(st.st_mode)) return kept | plat::FILE_ATTRIBUTE_DIRECTORY;
  // FILE_ATTRIBUTE_NORMAL stands alone: it is returned when no other bit applies.
  return kept ? kept : plat::FILE_ATTRIBUTE_NORMAL;
}

void set_file_attributes(const std::filesystem::path& host, plat::DWORD attributes) {
  const plat::DWORD kept = attributes & kKept;
  if (kept)
    ::setxattr(host.c_str(), kAttributeName, &kept, sizeof kept, 0);
  else
    ::removexattr(host.c_str(), kAttributeName);
}

}  // namespace sim
