// The line protocol of the machine's control socket (<root>/control.sock).
//
// A client connects, sends one request line and reads the answer until the
// server closes the connection:
//
//   request:  words separated by blanks; a blank or backslash inside a word is
//             escaped with a backslash ("vd-read 0 1 0 8 /tmp/my\ file")
//   answer:   lines of output, then one status line, "ok" or "error: <why>"
//
// The socket is bound and reached through /proc/self/fd/<root folder>, so a
// root folder of any path length works.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sim::control {

inline constexpr const char* kSocketName = "control.sock";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kErrorPrefix = "error: ";

std::string join_words(const std::vector<std::string>& words);
std::vector<std::string> split_words(std::string_view line);

// Sends one request to the machine under `root`; false with `error` when no
// process serves it. `answer` gets every line, the status line last.
bool send_request(const std::filesystem::path& root, const std::vector<std::string>& words,
                  std::vector<std::string>* answer, std::string* error);

}  // namespace sim::control
