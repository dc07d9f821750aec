#include "server/host/stdout_log_file.h"

#include <atomic>
#include <ctime>
#include <utility>

#include "platform/win32_environment.h"
#include "platform/win32_files.h"
#include "server/hw/sys/protected_files.h"
#include "server/hw/sys/text_convert.h"

namespace {

std::atomic<StdoutLogFile*> current{nullptr};

}  // namespace

StdoutLogFile* current_stdout_log() { return current.load(); }

StdoutLogFile::StdoutLogFile(std::string path, std::size_t max_bytes, std::size_t max_files)
    : path_(std::move(path)), max_bytes_(max_bytes), max_files_(max_files) {
  // The files earlier starts rotated, which an earlier version left readable to all.
  for (std::size_t index = 1; index <= max_files_; ++index) protect_existing_file(RotatedPath(index));
  AnnotatedLock lock(mutex_);
  Open();
  if (handle_ != plat::INVALID_HANDLE_VALUE) AppendHeader();
  current.store(this);
}

StdoutLogFile::~StdoutLogFile() {
  current.store(nullptr);
  AnnotatedLock lock(mutex_);
  if (handle_ != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(handle_);
}

void StdoutLogFile::Write(const char* data, std::size_t size) {
  AnnotatedLock lock(mutex_);
  if (size_ > 0 && size_ + size > max_bytes_) Rotate();
  if (handle_ == plat::INVALID_HANDLE_VALUE) return;
  plat::DWORD written = 0;
  plat::WriteFile(handle_, data, static_cast<plat::DWORD>(size), &written, nullptr);
  size_ += written;
}

// Opened for appending, for administrators alone (an existing file gets that
// access too), and made the standard-output handle. A link planted as the
// file is neither followed nor written through: no file is open then.
void StdoutLogFile::Open() {
  const AdministratorsOnlySecurity security;
  handle_ = create_protected_file(path_) < 0
                ? plat::INVALID_HANDLE_VALUE
                : plat::CreateFileA(path_.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE,
                                    plat::FILE_SHARE_READ, security.attributes(), plat::OPEN_ALWAYS,
                                    plat::FILE_ATTRIBUTE_NORMAL | plat::FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
  size_ = 0;
  if (handle_ != plat::INVALID_HANDLE_VALUE) {
    plat::LARGE_INTEGER end{};
    plat::SetFilePointerEx(handle_, plat::LARGE_INTEGER{}, &end, plat::FILE_END);
    size_ = static_cast<std::size_t>(end.QuadPart);
  }
  plat::SetStdHandle(plat::STD_OUTPUT_HANDLE, handle_);
}

void StdoutLogFile::AppendHeader() {
  char header[256];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::size_t length =
      std::strftime(header, sizeof header, "========[%Y-%m-%d.%X]========\n", &local);
  plat::DWORD written = 0;
  plat::WriteFile(handle_, header, static_cast<plat::DWORD>(length), &written, nullptr);
  size_ += written;
}

// As the server log's sink does: name.1.log is the newest of the old files.
void StdoutLogFile::Rotate() {
  if (handle_ != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(handle_);
  handle_ = plat::INVALID_HANDLE_VALUE;
  for (std::size_t index = max_files_; index > 0; --index) {
    const std::u16string from = to_wide_string(RotatedPath(index - 1), CP_UTF8);
    const std::u16string to = to_wide_string(RotatedPath(index), CP_UTF8);
    plat::MoveFileExW(from.c_str(), to.c_str(), plat::MOVEFILE_REPLACE_EXISTING);
  }
  Open();
}

// "dravo_server.stdout.log" with index 2: "dravo_server.stdout.2.log"; index 0
// is the file itself.
std::string StdoutLogFile::RotatedPath(std::size_t index) const {
  if (index == 0) return path_;
  const std::size_t dot = path_.rfind('.');
  const std::size_t folder = path_.find_last_of("\\/");
  const bool has_extension = dot != std::string::npos && (folder == std::string::npos || dot > folder);
  const std::string stem = has_extension ? path_.substr(0, dot) : path_;
  return stem + "." + std::to_string(index) + (has_extension ? path_.substr(dot) : "");
}
