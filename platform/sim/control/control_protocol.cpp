/*
 * Turns word lists into request lines and back, and carries one request over a Unix stream socket.
 * join_words and split_words must agree on the escaping, since the client builds the line with one
 * and the server takes it apart with the other. send_request reads until the server closes the
 * connection, because the closing is what marks the end of the answer.
 */
#include "platform/sim/control/control_protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sim/control/socket_address.h"

namespace sim::control {

std::string join_words(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    for (char c : w) {
      if (c == ' ' || c == '\\') line += '\\';
      line += c;
    }
  }
  return line;
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    // A backslash takes the next character as it is; one at the very end of the line has nothing
    // to escape and stands for itself.
    word += c == '\\' && i + 1 < line.size() ? line[++i] : c;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool send_request(const std::filesystem::path& root, const std::vector<std::string>& words,
                  std::vector<std::string>* answer, std::string* error) {
  SocketAddress address(root);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !address.valid() || ::connect(fd, address.get(), address.length()) != 0) {
    *error =
        "no simulated machine serves " + (root / kSocketName).string() + " (" + std::strerror(errno) + ")";
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::string request = join_words(words) + "\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      *error = std::string("cannot send the request: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  answer->clear();
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    answer->push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  // An answer cut short has no status line at its end and counts as a failure. An "error: " line
  // is a complete answer, so the result is true and the caller has to look at the last line.
  if (answer->empty() || (answer->back() != kOk && answer->back().rfind(kErrorPrefix, 0) != 0)) {
    *error = "the machine closed the connection without an answer";
    return false;
  }
  return true;
}

}  // namespace sim::control
