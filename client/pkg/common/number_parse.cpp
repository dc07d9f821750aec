/*
 * Turns text into signed or unsigned integers of a chosen bit width. Both parsers work out the
 * largest magnitude allowed and hand the digits to one shared reader, which reports bad syntax and
 * overflow as separate outcomes. The parsers then word the refusal with the whole original text,
 * sign and prefix included.
 */
#include "client/pkg/common/number_parse.h"

#include <string>

namespace dravoctl::common {

namespace {

Error Refusal(std::string_view parser, std::string_view text, std::string_view cause) {
  return Error::Plain(std::string(parser) + ": parsing \"" + std::string(text) +
                      "\": " + std::string(cause));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above every base up to 36, so signs, blanks and underscores fail the digit check.
  return 99;
}

// Strips a base prefix when base is 0.
int DetectBase(std::string_view& digits) {
  if (digits.size() >= 2 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
      case 'X': digits.remove_prefix(2); return 16;
      case 'b':
      case 'B': digits.remove_prefix(2); return 2;
      case 'o':
      case 'O': digits.remove_prefix(2); return 8;
      // "08" becomes the octal text "8" and is refused, while a lone "0" is too short to get here
      // and reads as decimal.
      default: digits.remove_prefix(1); return 8;
    }
  }
  return 10;
}

enum class Outcome { kOk, kSyntax, kRange };

// Reads unsigned digits; a value above `limit` is a range refusal once all digits are valid.
Outcome ReadDigits(std::string_view digits, int base, std::uint64_t limit, std::uint64_t* value) {
  if (base == 0) base = DetectBase(digits);
  // Also catches a bare prefix: "0x" has nothing left once it is stripped.
  if (digits.empty()) return Outcome::kSyntax;
  bool over = false;
  std::uint64_t v = 0;
  for (char c : digits) {
    const int d = DigitValue(c);
    if (d >= base) return Outcome::kSyntax;
    // Tests before multiplying, so v cannot wrap. With limit 127 and v = 12, digit 7 passes (120 /
    // 10 = 12) and digit 8 does not (119 / 10 = 11). Checking d against limit first keeps the
    // subtraction from going below zero.
    if (!over && (std::uint64_t(d) > limit || v > (limit - d) / base)) over = true;
    if (!over) v = v * base + d;
  }
  if (over) return Outcome::kRange;
  *value = v;
  return Outcome::kOk;
}

}  // namespace

Result<std::int64_t> ParseSigned(std::string_view text, int base, int bits) {
  constexpr std::string_view kParser = "ParseInt";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::uint64_t max_positive = (std::uint64_t{1} << (bits - 1)) - 1;
  std::uint64_t magnitude = 0;
  // The negative side reaches one further: with 8 bits "-128" fits and "128" does not.
  switch (ReadDigits(digits, base, max_positive + (negative ? 1 : 0), &magnitude)) {
    case Outcome::kSyntax: return Refusal(kParser, text, "invalid syntax");
    case Outcome::kRange: return Refusal(kParser, text, "value out of range");
    case Outcome::kOk: break;
  }
  // Negating magnitude - 1 first keeps the lowest value in range: 2^63 itself has no positive
  // int64.
  if (negative) return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
  return static_cast<std::int64_t>(magnitude);
}

Result<std::uint64_t> ParseUnsigned(std::string_view text, int base, int bits) {
  constexpr std::string_view kParser = "ParseUint";
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
  const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  switch (ReadDigits(text, base, max, &value)) {
    case Outcome::kSyntax: return Refusal(kParser, text, "invalid syntax");
    case Outcome::kRange: return Refusal(kParser, text, "value out of range");
    case Outcome::kOk: break;
  }
  return value;
}

}  // namespace dravoctl::common
