/*
 * Translates between enumeration values and texts by linear search through small constant tables.
 * name_of goes from value to text; value_of goes from text to value with the comparison its parser
 * picks; both return a fallback on a miss. The state predicates, the clock, the splitter and the
 * scrambler stand apart from the tables. Nothing here keeps mutable state.
 */
#include "server/base/state_names.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "server/gpu/abi/drive_instance_state.h"

namespace {

struct NameRow {
  int value;
  const char* text;
};

// N is deduced from the array, so a table can gain rows without a count to update.
template <std::size_t N>
std::string name_of(const NameRow (&table)[N], int value, const char* fallback) {
  for (const NameRow& row : table)
    if (row.value == value) return row.text;
  return fallback;
}

// Value of the first row whose text `matches` the input, else `fallback`.
template <std::size_t N, typename Match>
int value_of(const NameRow (&table)[N], const std::string& text, int fallback, Match matches) {
  for (const NameRow& row : table)
    if (matches(text, row.text)) return row.value;
  return fallback;
}

// Changes only A to Z, whatever the locale, and leaves other bytes alone; std::tolower would be
// undefined for a negative char.
char to_lower_c(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_c(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), to_lower_c);
  return text;
}

bool equal_exact(const std::string& text, const char* name) { return text == name; }

bool equal_ignoring_case(const std::string& text, const char* name) {
  // Lowers both sides, so a table may hold its texts in either case, as kLedTypes does with "PWR".
  return lower_c(text) == lower_c(name);
}

constexpr NameRow kPdTypes[] = {{1, "NVME_PCI"}, {2, "NVME_FABRIC"},    {3, "SCSI"},
                                {4, "FAKE"},     {5, "GENERIC_BLK"},    {6, "NVME_FABRIC_NS"}};
constexpr NameRow kDgStates[] = {{1, "offline"}, {2, "optimal"},  {3, "degraded"},
                                 {4, "partially degraded"},       {5, "recovery"},
                                 {6, "failed"},  {7, "init"},     {8, "resync"},
                                 {9, "rescue"}};
constexpr NameRow kRaidLevels[] = {{1, "RAID0"}, {2, "RAID1"}, {3, "RAID10"},
                                   {4, "RAID5"}, {5, "RAID6"}};
// The values have gaps: a speed of 2 has no row and is named "(null)".
constexpr NameRow kRebuildSpeeds[] = {{1, "low"}, {4, "normal"}, {16, "high"}};
// 5 has no row, so its name is "unknown" and no text parses to it.
constexpr NameRow kLedPatternNames[] = {{0, "normal"}, {1, "failure"},  {2, "rebuild"},
                                        {3, "locate"}, {4, "hotspare"}, {6, "missing"}};
constexpr NameRow kLedStates[] = {{0, "OFF"}, {1, "ON"}, {2, "BLINK"}};
constexpr NameRow kLedTypes[] = {{0, "PWR"}, {1, "ATTN"}};
// Serves only the parser, so values may repeat. "oN" matches no row and gives 0, and so does
// "off", which needs no row of its own.
constexpr NameRow kLedStateSpellings[] = {{1, "on"},    {1, "ON"},    {1, "On"},
                                          {2, "blink"}, {2, "BLINK"}, {2, "Blink"}};
constexpr NameRow kPdMarkers[] = {{1, "offline"}, {2, "online"}, {3, "bad"}, {4, "good"}};
constexpr NameRow kSeverities[] = {{10, "info"},     {20, "warning"}, {30, "error"},
                                   {40, "critical"}, {50, "fatal"}};

// Lies just past the rows of kLedTypes, so led_type_name turns it into "UNKNOWN".
constexpr int kLedTypeUnknown = 2;
constexpr int kSeverityInfo = 10;

}  // namespace

std::string pd_state_name(int state) { return drive_instance_state_name(state); }
std::string pd_type_name(int type) { return name_of(kPdTypes, type, "UNKNOWN"); }
std::string dg_state_name(int state) { return name_of(kDgStates, state, "unknown"); }
std::string raid_level_name(int mode) { return name_of(kRaidLevels, mode, "UNKNOWN"); }
std::string rebuild_speed_name(int speed) { return name_of(kRebuildSpeeds, speed, "(null)"); }
std::string led_pattern_name(int pattern) { return name_of(kLedPatternNames, pattern, "unknown"); }
std::string led_state_name(int state) { return name_of(kLedStates, state, "UNKNOWN"); }
std::string led_type_name(int type) { return name_of(kLedTypes, type, "UNKNOWN"); }

int parse_led_pattern(const std::string& text) {
  // The pattern names are the lower-case forms of the parser's texts.
  return value_of(kLedPatternNames, text, 0, equal_ignoring_case);
}

int parse_led_state(const std::string& text) {
  return value_of(kLedStateSpellings, text, 0, equal_exact);
}

int parse_led_type(const std::string& text) {
  return value_of(kLedTypes, text, kLedTypeUnknown, equal_ignoring_case);
}

int parse_pd_marker(const std::string& text) {
  // Lowering the input is enough because the table is all lower case: "BAD" becomes "bad" and
  // gives 3.
  return value_of(kPdMarkers, lower_c(text), 0, equal_exact);
}

int parse_event_severity(const std::string& text) {
  return value_of(kSeverities, text, kSeverityInfo, equal_exact);
}

bool pd_state_is_active(int state) { return state == kPdStateOnline || state == kPdStateRebuild; }

bool pd_state_has_metadata(int state) {
  return pd_state_is_active(state) || state == kPdStateUnconfiguredGood;
}

// By kDgStates this leaves out offline (1), failed (6) and values outside the table; degraded (3)
// and resync (8) count as online.
bool dg_state_is_online(int state) { return state >= 2 && state <= 9 && state != 6; }

std::int64_t monotonic_seconds() {
  const auto since_origin = std::chrono::steady_clock::now().time_since_epoch();
  // The cast drops the fraction: readings taken at 10.9 s and 11.1 s differ by 1, though only 0.2
  // s passed.
  return std::chrono::duration_cast<std::chrono::seconds>(since_origin).count();
}

void split_string(const std::string& text, const std::string& delimiters,
                  std::vector<std::string>& out) {
  bool found_token = false;
  // Skips leading delimiters; npos here means that the text is empty or holds nothing but
  // delimiters, and the loop is not entered.
  std::size_t start = text.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    const std::size_t end = text.find_first_of(delimiters, start);
    // With ",a,,b" and delimiter ",", the first pass has start 1 and end 2 and appends "a"; the
    // next start is 4, no end is found, and the remainder "b" is appended.
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    found_token = true;
    start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
  }
  // Ensures that at least one element is appended: "," yields "," and an empty text yields an
  // empty string.
  if (!found_token) out.push_back(text);
}

namespace {

std::uint64_t xorshift_step(std::uint64_t x) {
  // Each of the three steps can be undone, so a nonzero state never becomes zero, while a zero
  // state stays zero.
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::uint64_t load_le64(const unsigned char* bytes) {
  std::uint64_t word = 0;
  // Goes from the last byte to the first, so bytes[0] ends up lowest whatever the host's byte
  // order or the buffer's alignment: 01 02 followed by zeros gives 0x0201.
  for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];
  return word;
}

void store_le64(unsigned char* bytes, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
}

}  // namespace

void xorshift_scramble(void* buffer, std::size_t length, std::uint64_t seed) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::uint64_t x = seed;
  const std::size_t whole_words = length / 8;
  for (std::size_t w = 0; w < whole_words; ++w) {
    // Steps before use, so the first word is XORed with the seed's successor, not with the seed.
    x = xorshift_step(x);
    unsigned char* word = bytes + 8 * w;
    store_le64(word, load_le64(word) ^ x);
  }
  // For 20 bytes the loop covers two words and leaves 4 bytes, which take one further step's bits
  // at shifts 56, 48, 40 and 32. Whole words use the opposite byte order; changing either order
  // would stop data scrambled earlier from being restored.
  const std::size_t rest = length % 8;
  if (rest == 0) return;
  x = xorshift_step(x);
  unsigned char* tail = bytes + 8 * whole_words;
  // The tail takes the state's bytes from the most significant one down.
  for (std::size_t i = 0; i < rest; ++i) tail[i] ^= static_cast<unsigned char>(x >> (56 - 8 * i));
}
