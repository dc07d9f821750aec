// The enabled command of a LED configuration: raw IPMI commands in the form
// an operator gives them to a command-line IPMI tool. The text comes from
// files, ConfigEdit and stored records alike, so it is parsed whole before
// anything reaches the BMC, and only OEM and group-extension requests go out.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/led/ipmi_ms.h"

namespace {

// Group extension (0x2C) through the OEM range (0x30 to 0x3F): the requests an
// enable command is for. Everything else (chassis, storage, app) is refused.
constexpr unsigned kFirstAllowedNetFn = 0x2C;
constexpr unsigned kLastAllowedNetFn = 0x3F;
constexpr unsigned long kMaxByte = 0xFF;

// A whole number of one byte: "0x" and hex digits, or decimal digits, nothing more.
std::optional<std::uint8_t> byte_number(const std::string& word) {
  const bool hex = word.starts_with("0x") || word.starts_with("0X");
  const std::string digits = word.substr(hex ? 2 : 0);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits)
    if (hex ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
  errno = 0;
  const unsigned long value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno == ERANGE || value > kMaxByte) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::nullopt_t not_sent(const std::string& command) {
  spdlog::warn("IPMI raw command not sent, it needs a network function and a command: {}", command);
  return std::nullopt;
}

// One command as a request; nothing when a word is no whole byte number, fewer
// than two numbers remain or the network function is not allowed.
std::optional<IpmiRawRequest> command_request(const std::string& command) {
  std::vector<std::string> words;
  split_string(command, " ", words);
  std::vector<std::uint8_t> numbers;
  for (const std::string& word : words) {
    if (word.starts_with("ipmitool") || word.starts_with("raw")) continue;
    const std::optional<std::uint8_t> number = byte_number(word);
    if (!number) return not_sent(command);
    numbers.push_back(*number);
  }
  if (numbers.size() < 2) return not_sent(command);
  if (numbers[0] < kFirstAllowedNetFn || numbers[0] > kLastAllowedNetFn) {
    spdlog::warn("IPMI raw command not sent, network function {:#04x} is not allowed: {}",
                 numbers[0], command);
    return std::nullopt;
  }
  return IpmiRawRequest{numbers[0], numbers[1], {numbers.begin() + 2, numbers.end()}};
}

}  // namespace

int ipmi_run_raw_text(const std::string& text) {
  std::vector<std::string> commands;
  split_string(text, "&", commands);
  std::vector<IpmiRawRequest> requests;
  for (const std::string& command : commands) {
    std::optional<IpmiRawRequest> request = command_request(command);
    if (!request) return -EIO;  // one bad command: none is sent
    requests.push_back(std::move(*request));
  }
  int result = 0;
  for (const IpmiRawRequest& request : requests) {
    std::uint8_t response[256];
    std::uint32_t length = sizeof response;
    std::uint8_t ccode = 0;
    if (ipmi_request(request, response, length, ccode) < 0 || ccode != 0) result = -EIO;
  }
  return result;
}
