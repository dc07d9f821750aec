// The server's version as a packed 64-bit number, and the configuration
// UUID's printable form.
//
// Packed version: bits 47..40 major, 39..32 minor, 31..16 patch, 15..0 build;
// packed versions compare as plain unsigned numbers (larger is newer).
//
//   const std::int64_t running = parse_running_version();  // -1: unusable build text
//   spdlog::info("v{}", version_to_string(static_cast<std::uint64_t>(running)));
//
// Every function is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dravoapi_private.pb.h"

// The build version text the server was built with:
// major.minor.patch[free text]-build[suffix].
std::string_view build_version_text();

inline constexpr std::int64_t kNoVersion = -1;

// The packed version of a build version text, or kNoVersion after logging when the
// text does not have the form above. A build number above 65535 is taken as 65535.
std::int64_t parse_version_text(const std::string& text);

// parse_version_text of the build version text.
std::int64_t parse_running_version();

// Ends the process (bugcheck, exit code 999) when a number is out of range.
std::uint64_t pack_version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                           std::uint64_t build);

// "major.minor.patch-build", e.g. "3.4.5-67".
std::string version_to_string(std::uint64_t version);

// The configuration UUID as 36 characters, bytes of uuid_low then uuid_high,
// least significant first, grouped 4-2-2-2-6.
std::string format_config_uuid(const dvapi::DravoConfig& config);

// The product family name the Version operation reports.
std::string_view product_line_name();
