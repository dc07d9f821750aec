#include "server/host/stdout_log_file.h"

#include <ctime>
#include <utility>

#include "platform/win32_environment.h"
#include "platform/win32_files.h"

StdoutLogFile::StdoutLogFile(std::string path) : path_(std::move(path)) {
  handle_ = plat::CreateFileA(path_.c_str(), plat::GENERIC_READ | plat::GENERIC_WRITE,
                              plat::FILE_SHARE_READ, nullptr, plat::OPEN_ALWAYS,
                              plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ != plat::INVALID_HANDLE_VALUE) AppendHeader();
  plat::SetStdHandle(plat::STD_OUTPUT_HANDLE, handle_);
}

StdoutLogFile::~StdoutLogFile() {
  if (handle_ != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(handle_);
}

void StdoutLogFile::AppendHeader() {
  char header[256];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::size_t length =
      std::strftime(header, sizeof header, "========[%Y-%m-%d.%X]========\n", &local);
  plat::SetFilePointer(handle_, 0, nullptr, plat::FILE_END);
  plat::DWORD written = 0;
  plat::WriteFile(handle_, header, static_cast<plat::DWORD>(length), &written, nullptr);
}
