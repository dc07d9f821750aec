/*
 * Settles which configuration copy is restored and what record is written for it. The choice comes
 * from AutoChoice, which ranks the copies, or from a typed line that ReadAnswerWord cuts to one
 * word and ParseSelection turns into a number. RecordToRestore uses its index unchecked, so the
 * caller must keep it within the list.
 */
#include "client/internal/subcmd/restore/config_choice.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "client/internal/dvoutput/time_text.h"
#include "client/pkg/common/number_parse.h"

namespace dravoctl::subcmd::restore {

namespace {

constexpr int kSelectionBits = 10;

bool IsBasePrefix(const std::string& s, size_t at) {
  if (s.size() < at + 2 || s[at] != '0') return false;
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[at + 1])));
  return c == 'x' || c == 'o' || c == 'b';
}

// An underscore must stand between two digits, or between a base prefix and a digit.
bool UnderscoresOk(const std::string& s) {
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  const bool hex = IsBasePrefix(s, i) && std::tolower(static_cast<unsigned char>(s[i + 1])) == 'x';
  if (IsBasePrefix(s, i)) {
    i += 2;
    saw = '0';
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isdigit(c) || (hex && std::isxdigit(c))) {
      saw = '0';
    } else if (c == '_') {
      // Refuses an underscore with no digit or prefix right before it, as in _1 or 1__0; 0x_1
      // passes because the prefix counts as a digit.
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

// An empty list yields 0, not nullopt, so the caller must rule that out before indexing with the
// result.
std::optional<std::size_t> AutoChoice(const std::vector<DravoConfigInfo>& copies) {
  const auto rank = [](const DravoConfigInfo& c) {
    return std::pair(c.Config.config_epoch(), c.Timestamp);
  };
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].Uuid != copies[0].Uuid) return std::nullopt;
    if (rank(copies[i]) > rank(copies[chosen])) chosen = i;
  }
  return chosen;
}

dvapi::DravoConfig RecordToRestore(const std::vector<DravoConfigInfo>& copies, std::size_t chosen) {
  dvapi::DravoConfig record = copies[chosen].Config;
  std::uint64_t newest = 0;
  bool superseded = false;
  for (const DravoConfigInfo& copy : copies) {
    // The maximum runs over all UUIDs, the test below only over the chosen one's: choosing epoch 5
    // beside a 9 of its UUID and a 12 of another writes 13, but without the 9 it stays 5.
    newest = std::max(newest, copy.Config.config_epoch());
    superseded |= copy.Uuid == copies[chosen].Uuid && copy.Config.config_epoch() > record.config_epoch();
  }
  if (superseded) record.set_config_epoch(newest + 1);
  return record;
}

Selection ParseSelection(const std::string& word) {
  if (!UnderscoresOk(word)) return {};
  std::string digits;
  for (char c : word)
    if (c != '_') digits += c;
  // A leading zero is no octal mark here: the operator types the index the listing shows.
  const size_t first = digits.starts_with('-') || digits.starts_with('+') ? 1 : 0;
  // So 010 is parsed in base 10 as 10, while 0x10 has no digit after its zero and keeps base 0,
  // which honours the prefix.
  const bool zero_padded = digits.size() > first + 1 && digits[first] == '0' &&
                           std::isdigit(static_cast<unsigned char>(digits[first + 1]));
  const Result<std::int64_t> value = common::ParseSigned(digits, zero_padded ? 10 : 0, kSelectionBits);
  if (value.ok()) return {static_cast<int>(value.value), true};
  // The message's ending alone tells a number too large from a malformed one, so this text must
  // match the parser's. 600 gives 511 and -600 gives -512, both unparsed.
  if (!value.error->message().ends_with("value out of range")) return {};
  const int limit = 1 << (kSelectionBits - 1);
  return {digits.starts_with('-') ? -limit : limit - 1, false};
}

std::string ReadAnswerWord(std::FILE* in) {
  std::string line;
  // The int keeps EOF distinct from a 0xFF byte. The line is consumed to its end, so further words
  // cannot answer the next question.
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line += static_cast<char>(c);
  const size_t start = line.find_first_not_of(" \t\r\v\f");
  if (start == std::string::npos) return "";
  const size_t end = line.find_first_of(" \t\r\v\f", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string TimeToString(std::int64_t unix_seconds) {
  return unix_seconds == 0 ? "" : dvoutput::LocalTimeText(unix_seconds);
}

}  // namespace dravoctl::subcmd::restore
