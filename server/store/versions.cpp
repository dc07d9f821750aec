/*
 * Turns the build version text into one comparable number and back, and prints the configuration
 * UUID. Parsing splits the text with a regular expression, caps the build number, then packs the
 * four fields. Malformed text yields kNoVersion, whereas an oversized major, minor or patch ends
 * the process through the bugcheck.
 */
#include "server/store/versions.h"

#include <regex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "server/base/bugcheck.h"

namespace {

constexpr std::uint64_t kMaxBuild = 65535;

// Each check's number is what the bugcheck line reports for it.
struct VersionCheck {
  std::uint64_t value;
  std::uint64_t limit;
  int number;
};

// Lower-case hex of the bytes of `half`, least significant first, from byte
// `first` up to but not including `last`.
std::string hex_bytes(std::uint64_t half, int first, int last) {
  std::string text;
  for (int i = first; i < last; ++i) text += fmt::format("{:02x}", (half >> (8 * i)) & 0xFF);
  return text;
}

}  // namespace

std::string_view build_version_text() { return DRAVO_VERSION_TEXT; }

std::int64_t parse_version_text(const std::string& text) {
  // The free text is greedy, so the build follows the last hyphen that has a digit after it:
  // "1.2.3-4-5" has build 5 and free text "-4".
  static const std::regex pattern(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$)",
                                  std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) {
    spdlog::error("Faile to parse Dravo version string: {}", text);
    return kNoVersion;
  }
  // Digit runs too long for 64 bits saturate and then fail the range checks.
  const auto number = [&](int group) {
    const std::string digits = match[group].str();
    std::uint64_t value = 0;
    for (char c : digits) {
      // Tested before multiplying, so that value * 10 + 9 still fits.
      if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  const std::uint64_t major = number(1), minor = number(2), patch = number(3);
  std::uint64_t build = number(5);
  spdlog::debug("Dravo running version: {}.{}.{}{}-{}", major, minor, patch, match[4].str(), build);
  // Must come before packing, which treats 65536 and above as fatal.
  if (build > kMaxBuild) {
    spdlog::warn("Local build number {} detected; Build number set to {}", build, kMaxBuild);
    build = kMaxBuild;
  }
  // Packed values stay below 2^48, so the cast cannot produce a negative number that looks like
  // kNoVersion.
  return static_cast<std::int64_t>(pack_version(major, minor, patch, build));
}

std::int64_t parse_running_version() { return parse_version_text(std::string(build_version_text())); }

std::uint64_t pack_version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                           std::uint64_t build) {
  // Each limit matches its field's width, which keeps one number from spilling into the next. The
  // first failure in this order is the one reported.
  const VersionCheck checks[] = {{major, 256, 35}, {minor, 256, 36}, {patch, 65536, 37}, {build, 65536, 38}};
  for (const VersionCheck& check : checks)
    if (check.value >= check.limit) bugcheck_failed("dravo_version", check.number);
  return (major << 40) | (minor << 32) | (patch << 16) | build;
}

std::string version_to_string(std::uint64_t v) {
  // Bits above 47 are ignored, so kNoVersion cast to unsigned prints as "255.255.65535-65535".
  return fmt::format("{}.{}.{}-{}", (v >> 40) & 0xFF, (v >> 32) & 0xFF, (v >> 16) & 0xFFFF, v & 0xFFFF);
}

std::string format_config_uuid(const dvapi::DravoConfig& config) {
  // A low half of 0x0807060504030201 begins the text with "01020304-0506-0708".
  const std::uint64_t low = config.uuid_low(), high = config.uuid_high();
  return hex_bytes(low, 0, 4) + "-" + hex_bytes(low, 4, 6) + "-" + hex_bytes(low, 6, 8) + "-" +
         hex_bytes(high, 0, 2) + "-" + hex_bytes(high, 2, 8);
}

std::string_view product_line_name() { return "Ostrevo"; }
