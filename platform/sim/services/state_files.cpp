/*
 * Creates the directories and files that hold the simulated machine's state, and converts bytes to
 * and from hex text. Writers go through write_all, and failures come back as a negative errno
 * taken before a later call can change it.
 */
#include "platform/sim/services/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/sim/sim_root.h"

namespace sim {
namespace {

int write_all(int fd, std::string_view bytes) {
  // write may take fewer bytes than offered, so the loop goes on with the remainder.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::filesystem::path state_dir(std::string_view part, mode_t mode) {
  const std::filesystem::path dir = root_dir() / part;
  std::error_code ec;
  std::filesystem::create_directories(root_dir(), ec);
  // The mode is set only when mkdir has just made the directory; an existing one keeps its
  // permissions.
  if (::mkdir(dir.c_str(), mode) == 0) ::chmod(dir.c_str(), mode);  // regardless of the umask
  return dir;
}

int replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  // The temporary is a sibling because rename replaces a file in one step only within one file
  // system.
  std::string temp = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return -errno;
  // mkstemp creates the file with mode 0600, so the wanted mode has to be set explicitly.
  int rc = ::fchmod(fd, mode) == 0 ? write_all(fd, content) : -errno;
  // The content reaches the disk before the rename, so a crash should not leave the final name on
  // an incomplete file.
  if (rc == 0 && ::fsync(fd) != 0) rc = -errno;
  ::close(fd);
  if (rc == 0 && ::rename(temp.c_str(), file.c_str()) != 0) rc = -errno;
  if (rc != 0) ::unlink(temp.c_str());
  return rc;
}

int read_file(const std::filesystem::path& file, std::string& content) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // A failed open leaves `content` as it was, while a failed read leaves the part read so far.
  content.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int rc = -errno;
      ::close(fd);
      return rc;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

int append_line(const std::filesystem::path& file, std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  // Line and line feed go out in one buffer, so that with O_APPEND another process's line does not
  // fall between them.
  const int rc = write_all(fd, std::string(line) + '\n');
  ::close(fd);
  return rc;
}

std::string hex_text(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first: 0xAD becomes "ad".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> hex_bytes(std::string_view text) {
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::vector<std::uint8_t> out;
  // Stopping at i + 1 drops an odd last digit: "12f" gives the single byte 0x12.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace sim
