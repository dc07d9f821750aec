// The client's status errors, made from a "{}" format and its arguments, and the code and
// message every command's end is built from.
//
//   return SyntaxError("Requires at least {} argument(s)", 1);  // code 3
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "client/pkg/common/error.h"

namespace dravoctl::dvoutput {

inline constexpr std::uint32_t kCanceled = 1;
inline constexpr std::uint32_t kUnknown = 2;  // an error without a status code
inline constexpr std::uint32_t kSyntax = 3;
inline constexpr std::uint32_t kNonExist = 5;
inline constexpr std::uint32_t kGeneral = 9;
inline constexpr std::uint32_t kUnavailable = 14;
inline constexpr std::uint32_t kPartial = 1001;  // some items of a multi-item command failed

template <class... A>
Error CodeError(std::uint32_t code, fmt::format_string<A...> format, A&&... args) {
  return Error::Status(code, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
Error SyntaxError(fmt::format_string<A...> format, A&&... args) {
  return CodeError(kSyntax, format, std::forward<A>(args)...);
}
template <class... A>
Error GeneralError(fmt::format_string<A...> format, A&&... args) {
  return CodeError(kGeneral, format, std::forward<A>(args)...);
}
template <class... A>
Error CommandPartialError(fmt::format_string<A...> format, A&&... args) {
  return CodeError(kPartial, format, std::forward<A>(args)...);
}
template <class... A>
Error NonExistError(fmt::format_string<A...> format, A&&... args) {
  return CodeError(kNonExist, format, std::forward<A>(args)...);
}
template <class... A>
Error CanceledError(fmt::format_string<A...> format, A&&... args) {
  return CodeError(kCanceled, format, std::forward<A>(args)...);
}
template <class... A>
Error UnavailableError(fmt::format_string<A...> format, A&&... args) {
  return CodeError(kUnavailable, format, std::forward<A>(args)...);
}

struct CodeMessage {
  std::uint32_t code = 0;
  std::string message;
};
// No error: (0, ""); a status error: its code and message; any other: (2, its text).
CodeMessage ExtractCodeMessage(const MaybeError& error);

// "N/A" for -1, else the id in decimal.
std::string GetIdStr(std::int32_t id);

}  // namespace dravoctl::dvoutput
