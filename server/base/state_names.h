// Texts of the schema's state, type, level, speed and LED values; the parsers
// back from LED settings, drive markers and event severities; the state
// predicates; and three small utilities (a steady clock in whole seconds, a
// token splitter, the report scrambler).
//
// Every function takes or returns the plain integer value of its enumeration;
// a value outside the enumeration gets the table's default. All functions are
// pure and may be called from any thread.
//
//   spdlog::info("PD{} {} -> {}", id, pd_state_name(old_state), pd_state_name(new_state));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Name functions.
std::string pd_state_name(int state);        // PhysicalDriveState
std::string pd_type_name(int type);          // PhysicalDriveType
std::string dg_state_name(int state);        // DriveGroupState
std::string raid_level_name(int mode);       // DriveGroupMode
std::string rebuild_speed_name(int speed);   // RebuildSpeed
std::string led_pattern_name(int pattern);   // LedPattern
std::string led_state_name(int state);       // LedState
std::string led_type_name(int type);         // LedType

// Parsers.
int parse_led_pattern(const std::string& text);     // case-insensitive; else 0 (normal)
int parse_led_state(const std::string& text);       // three spellings each; else 0 (off)
int parse_led_type(const std::string& text);        // case-insensitive; else 2 (unknown)
int parse_pd_marker(const std::string& text);       // lower-cased first; else 0 (unknown)
int parse_event_severity(const std::string& text);  // exact lower case; else 10 (info)

// State predicates.
bool pd_state_is_active(int state);     // online or rebuild: an active group member
bool pd_state_has_metadata(int state);  // active or unconfigured good: metadata and S.M.A.R.T. live
bool dg_state_is_online(int state);     // the group can run its virtual drives

// Whole seconds of the steady clock; only differences of two readings mean anything.
std::int64_t monotonic_seconds();

// Appends every run of `text` between delimiter characters (empty runs skipped);
// a text with no run at all is appended whole. `out` is not cleared.
void split_string(const std::string& text, const std::string& delimiters,
                  std::vector<std::string>& out);

// XORs the buffer with an xorshift keystream from `seed`; a second call with the
// same seed restores it.
void xorshift_scramble(void* buffer, std::size_t length, std::uint64_t seed);
