// The enabled command of a LED configuration: raw IPMI commands in the form
// an operator gives them to a command-line IPMI tool.
#include <cctype>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/led/ipmi_ms.h"
#include <cerrno>

namespace {

// The numbers of one command; false when a word is no number (it must begin
// with a digit; "0x" words are hexadecimal) or fewer than two remain.
bool command_numbers(const std::string& command, std::vector<unsigned long>& numbers) {
  std::vector<std::string> words;
  split_string(command, " ", words);
  for (const std::string& word : words) {
    if (word.starts_with("ipmitool") || word.starts_with("raw")) continue;
    const bool hex = word.starts_with("0x") || word.starts_with("0X");
    const char* digits = word.c_str() + (hex ? 2 : 0);
    if (hex ? !std::isxdigit(static_cast<unsigned char>(*digits))
            : !std::isdigit(static_cast<unsigned char>(*digits)))
      return false;
    numbers.push_back(std::strtoul(digits, nullptr, hex ? 16 : 10));
  }
  return numbers.size() >= 2;
}

}  // namespace

int ipmi_run_raw_text(const std::string& text) {
  std::vector<std::string> commands;
  split_string(text, "&", commands);
  int result = 0;
  for (const std::string& command : commands) {
    std::vector<unsigned long> numbers;
    if (!command_numbers(command, numbers)) {
      spdlog::warn("IPMI raw command not sent, it needs a network function and a command: {}",
                   command);
      result = -EIO;
      continue;
    }
    IpmiRawRequest request{static_cast<std::uint8_t>(numbers[0]),
                           static_cast<std::uint8_t>(numbers[1]), {}};
    for (std::size_t i = 2; i < numbers.size(); ++i)
      request.data.push_back(static_cast<std::uint8_t>(numbers[i]));
    std::uint8_t response[256];
    std::uint32_t length = sizeof response;
    std::uint8_t ccode = 0;
    if (ipmi_request(request, response, length, ccode) < 0 || ccode != 0) result = -EIO;
  }
  return result;
}
