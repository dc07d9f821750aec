/*
 * Turns a key file into entries of the SED key map. ReadKeyFile opens and closes the file,
 * ReadRegularFile checks its type and ReadBounded limits its size; ReadSedKey then splits the text
 * and checks each pair before storing it. The first bad line ends the work, but pairs from earlier
 * lines are already in the config by then, so a caller should use it only on success.
 */
#include "client/internal/subcmd/edit/sed_key_file.h"
#include "proto/device_guid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/utf8_text.h"

namespace dravoctl::subcmd {

namespace {

// Reads errno, so it must be called straight after the failed system call.
Error FileError(const std::string& what, const std::string& file_name) {
  return Error::Plain(what + " " + file_name + ": " + std::strerror(errno));
}

// At most kMaxSedKeyFileBytes of a regular file; one byte more tells a file above it.
Result<std::string> ReadBounded(int fd, const std::string& file_name) {
  std::string text(kMaxSedKeyFileBytes + 1, '\0');
  size_t have = 0;
  while (have < text.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until the end of the file
    // or until the buffer is full.
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n > 0) {
      have += size_t(n);
      continue;
    }
    if (n == 0) break;
    if (errno != EINTR) return FileError("read", file_name);
  }
  if (have > kMaxSedKeyFileBytes)
    return Error::Plain("Key file " + file_name + " is larger than " +
                        std::to_string(kMaxSedKeyFileBytes) + " bytes");
  text.resize(have);
  return text;
}

// The whole file, which must be a regular one: a device such as /dev/zero would be read
// until memory runs out.
Result<std::string> ReadRegularFile(int fd, const std::string& file_name) {
  // Asks about the open descriptor, not the path, so the file checked is the very file read, even
  // if the name is given to another one meanwhile.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return FileError("stat", file_name);
  if (!S_ISREG(st.st_mode)) return Error::Plain("Not a regular file: " + file_name);
  return ReadBounded(fd, file_name);
}

// Opened without blocking, so a FIFO is refused, not waited on.
Result<std::string> ReadKeyFile(const std::string& file_name) {
  const int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return FileError("open", file_name);
  // Held in a variable so that the descriptor is closed on failure too.
  Result<std::string> text = ReadRegularFile(fd, file_name);
  ::close(fd);
  return text;
}

Error LineError(const std::string& what, const std::string& file_name, int number) {
  return Error::Plain(what + " in file " + file_name + ", line " + std::to_string(number));
}

}  // namespace

MaybeError ReadSedKey(const std::string& file_name, dvapi::SedConfig& config) {
  Result<std::string> whole = ReadKeyFile(file_name);
  if (!whole.ok()) return whole.error;
  std::string& text = whole.value;
  // Each search starts from the beginning, so "\r\r\n" shrinks to "\r\n" and then to "\n".
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Blank lines count too, so the number matches what an editor shows.
    ++number;
    // Removes spaces everywhere, also inside a key: "K 1" is stored as "K1". Tabs stay.
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    if (line.empty()) continue;
    const size_t comma = line.find(',');
    // Exactly one comma is allowed, so a key in a file cannot contain one.
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos)
      return LineError("Invalid format", file_name, number);
    const std::string guid = line.substr(0, comma);
    if (!common::IsValidGUID(guid)) return LineError("Invalid GUID", file_name, number);
    if (!common::IsUtf8(guid)) return LineError("GUID is not UTF-8 text", file_name, number);
    if (!dvapi::IsDeviceGuid(guid)) return LineError("Invalid GUID", file_name, number);
    const std::string value = line.substr(comma + 1);
    if (value.empty()) return LineError("Empty key", file_name, number);
    if (!common::IsUtf8(value)) return LineError("Key is not UTF-8 text", file_name, number);
    dvapi::SedKey& key = (*config.mutable_key_map())[guid];
    (*key.mutable_range_key())[0] = value;
  }
  // Reached with an empty map when the file is empty or has only blank lines. Entries already in
  // config would hide that, so the caller passes an empty one.
  if (config.key_map().empty()) return Error::Plain("No key in file " + file_name);
  return std::nullopt;
}

}  // namespace dravoctl::subcmd
