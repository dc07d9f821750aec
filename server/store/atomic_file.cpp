#include "server/store/atomic_file.h"

#include <spdlog/spdlog.h>

#include "platform/win32_files.h"
#include "server/hw/sys/file_utils.h"
#include "server/hw/sys/text_convert.h"

int replace_file_atomically(const std::string& path, const std::string& bytes,
                            spdlog::level::level_enum failure_level) {
  const std::string temporary = path + ".tmp";
  const std::u16string from = to_wide_string(temporary, CP_UTF8);
  const std::u16string to = to_wide_string(path, CP_UTF8);
  // Whatever holds the name (a crash's leftover, a planted link) goes first, so
  // the bytes land only in a file this call creates, never through a link.
  // What cannot be removed makes that create fail, logged there.
  plat::DeleteFileW(from.c_str());
  if (const int rc = write_new_file(temporary, bytes, failure_level); rc < 0) return rc;
  if (!plat::MoveFileExW(from.c_str(), to.c_str(), plat::MOVEFILE_REPLACE_EXISTING | plat::MOVEFILE_WRITE_THROUGH)) {
    const plat::DWORD error = plat::GetLastError();
    spdlog::log(failure_level, "Failed to replace {} by {}: {}", path, temporary, error);
    return -static_cast<int>(error);
  }
  return 0;
}
