/*
 * Converts between byte counts and text with units. Reading splits the text into a number and a
 * unit name, checks the number's shape, and multiplies by a factor from a table built once.
 * Writing goes the other way through one scaling routine, which the decimal and binary forms share
 * with their own base and unit names.
 */
#include "client/pkg/common/size_text.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <map>

namespace dravoctl::common {

namespace {

const std::map<std::string, double>& UnitFactors() {
  // Built on the first call and shared afterwards; keys are lower case, so look-ups must be
  // lowered first.
  static const std::map<std::string, double> factors = [] {
    std::map<std::string, double> f{{"", 1}, {"b", 1}};
    const char* letters = "kmgtpe";
    double decimal = 1, binary = 1;
    for (const char* l = letters; *l; ++l) {
      decimal *= 1000;
      binary *= 1024;
      const std::string p(1, *l);
      // Each letter gets four names: "k" and "kb" are 1000, "ki" and "kib" are 1024.
      f[p] = f[p + "b"] = decimal;
      f[p + "i"] = f[p + "ib"] = binary;
    }
    return f;
  }();
  return factors;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Commas only as thousands marks of the whole part: "1,000" and "12,345.5", never "1,5",
// ",100", "100," or "1,,2", which a reader would take for another number.
bool CommasGroupThousands(const std::string& number) {
  // Without a decimal point, find gives npos and the whole text is the whole part.
  const size_t whole_end = std::min(number.find('.'), number.size());
  if (number.find(',', whole_end) != std::string::npos) return false;
  size_t comma = number.find(',');
  if (comma == std::string::npos) return true;
  // The first group has one to three digits, so "1000,000" is refused.
  if (comma == 0 || comma > 3) return false;
  // Each comma must be four places before the next one or the end of the whole part. In "12,345.5"
  // the comma is at 2 and the part ends at 6; in "1,5" the distance is only 2.
  for (; comma < whole_end; comma += 4) {
    const size_t next = std::min(number.find(',', comma + 1), whole_end);
    if (next - comma != 4) return false;
  }
  return true;
}

}  // namespace

// For "1,500 kb" the number is "1500" and the unit "kb", giving 1500000. A leading sign leaves the
// number empty and is refused.
Result<std::uint64_t> ParseSize(const std::string& text) {
  size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                               text[end] == '.' || text[end] == ','))
    ++end;
  std::string number;
  for (size_t i = 0; i < end; ++i)
    if (text[i] != ',') number += text[i];
  const bool well_formed = !number.empty() && number != "." &&
                           number.find('.') == number.rfind('.') &&
                           CommasGroupThousands(text.substr(0, end));
  if (!well_formed) return Error::Plain(fmt::format("invalid size number: \"{}\"", text));
  const double value = std::strtod(number.c_str(), nullptr);

  size_t unit_begin = end;
  while (unit_begin < text.size() && text[unit_begin] == ' ') ++unit_begin;
  const std::string unit = Lower(text.substr(unit_begin));
  const auto factor = UnitFactors().find(unit);
  if (factor == UnitFactors().end())
    return Error::Plain(fmt::format("unhandled size name: {}", text.substr(unit_begin)));
  const double bytes = value * factor->second;
  // The bound is 2^64; converting a double that large to uint64_t would be undefined.
  if (bytes >= 18446744073709551616.0) return Error::Plain(fmt::format("too large: {}", text));
  return static_cast<std::uint64_t>(bytes);
}

namespace {

// Under 10 the count; else scaled by the largest power of `base` not above it, one decimal
// below 10 of the unit and none from 10 up.
std::string ScaledSizeText(std::uint64_t bytes, std::uint64_t base, const char* const units[]) {
  if (bytes < 10) return fmt::format("{} B", bytes);
  int exponent = 0;
  std::uint64_t unit = 1;
  // Dividing bytes rather than multiplying unit further avoids overflow. Even the largest uint64_t
  // stops at exponent 6, the last entry of the unit tables.
  while (bytes / unit >= base) {
    unit *= base;
    ++exponent;
  }
  // Rounds halves up to one decimal: 1250 bytes are 1.25, shown as "1.3 kB".
  const double scaled = std::floor(double(bytes) / double(unit) * 10 + 0.5) / 10;
  // Tests the rounded value, so 9960 bytes show as "10 kB", not "10.0 kB".
  if (scaled < 10) return fmt::format("{:.1f} {}", scaled, units[exponent]);
  return fmt::format("{:.0f} {}", scaled, units[exponent]);
}

}  // namespace

std::string SizeText(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return ScaledSizeText(bytes, 1000, kUnits);
}

std::string BinarySizeText(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return ScaledSizeText(bytes, 1024, kUnits);
}

}  // namespace dravoctl::common
