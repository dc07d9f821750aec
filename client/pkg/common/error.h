// The client's error value and the results that carry one.
//
// An error is either a status error (a code of the management API, or 1001 for partial
// success, and a message: what a failed call of the server arrives as) or a plain error
// with a text and no code, which ends a command with exit code 2.
//
//   MaybeError err = Error::Status(9, "DRAVO service is not running");
//   Result<uint32_t> id = RangedAtoi("40", 0, 31);  // id.error holds the refusal
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace dravoctl {

class Error {
 public:
  static Error Status(std::uint32_t code, std::string message) {
    return Error(true, code, std::move(message));
  }
  static Error Plain(std::string text) { return Error(false, 0, std::move(text)); }

  bool is_status() const { return is_status_; }
  std::uint32_t code() const { return code_; }  // 0 for a plain error
  const std::string& message() const { return message_; }

 private:
  Error(bool is_status, std::uint32_t code, std::string message)
      : is_status_(is_status), code_(code), message_(std::move(message)) {}

  bool is_status_;
  std::uint32_t code_;
  std::string message_;
};

// No value means no error.
using MaybeError = std::optional<Error>;

// A value or the error that kept it from being made.
template <class T>
struct Result {
  Result(T v) : value(std::move(v)) {}
  Result(Error e) : error(std::move(e)) {}

  bool ok() const { return !error.has_value(); }

  T value{};
  MaybeError error;
};

}  // namespace dravoctl
