/*
 * Turns a drive's health log into a list of label and text pairs for the page and the JSON.
 * parseSMARTLog formats the fields one by one and sends the counters that arrive as two 64-bit
 * halves through parseBigIntToString, while to_json writes a single pair. All values are text by
 * then, so the JSON carries strings and not numbers.
 */
#include "client/internal/subcmd/describe/smart_log.h"

#include <fmt/format.h>

#include <algorithm>

namespace dravoctl::subcmd {

void to_json(dvoutput::ordered_json& j, const KeyValue& kv) {
  j = dvoutput::ordered_json{{"Key", kv.K}, {"Value", kv.V}};
}

// Peels off decimal digits from the low end and reverses them at the end. With low 5 and high 1
// the result is "18446744073709551621".
std::string parseBigIntToString(std::uint64_t low, std::uint64_t high) {
  // The high half is widened before the shift, because shifting a 64-bit value by 64 is undefined.
  unsigned __int128 value = (static_cast<unsigned __int128>(high) << 64) | low;
  std::string digits;
  // The test comes after the first digit, so a value of 0 gives "0" and not an empty string.
  do {
    digits.push_back(char('0' + int(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::vector<KeyValue> parseSMARTLog(const dvapi::NVMeSMARTLog& s) {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  const auto percent = [](std::uint32_t v) { return std::to_string(v) + "%"; };
  // The order of this list is the order of the output. The temperature is widened to 64 bits
  // before 273 is added, so the sum can't overflow; 35 shows as "35°C (308 Kelvin)".
  return {
      {"Critical Warning", n(s.critical_warning())},
      {"Composite Temperature",
       fmt::format("{}°C ({} Kelvin)", s.temperature(), std::int64_t(s.temperature()) + 273)},
      {"Available Spare", percent(s.available_spare())},
      {"Available Spare Threshold", percent(s.spare_thresh())},
      {"Percentage Used", percent(s.percent_used())},
      {"Endurance Group Critical Warning Summary", n(s.endurance_group_critical_warning_summary())},
      {"Data Units Read", parseBigIntToString(s.data_units_read_low(), s.data_units_read_high())},
      {"Data Units Written",
       parseBigIntToString(s.data_units_written_low(), s.data_units_written_high())},
      {"Host Read Commands", parseBigIntToString(s.host_reads_low(), s.host_reads_high())},
      {"Host Write Commands", parseBigIntToString(s.host_writes_low(), s.host_writes_high())},
      {"Controller Busy Time",
       parseBigIntToString(s.controller_busy_time_low(), s.controller_busy_time_high())},
      {"Power Cycles", parseBigIntToString(s.power_cycles_low(), s.power_cycles_high())},
      {"Power On Hours", parseBigIntToString(s.power_on_hours_low(), s.power_on_hours_high())},
      {"Unsafe Shutdown", parseBigIntToString(s.unsafe_shutdown_low(), s.unsafe_shutdown_high())},
      {"Media and Data Integrity Errors",
       parseBigIntToString(s.media_errors_low(), s.media_errors_high())},
      {"Number of Error Information Log Entries",
       parseBigIntToString(s.number_of_error_log_entries_low(),
                           s.number_of_error_log_entries_high())},
      {"Warning Composite Temperature Time", n(s.warning_composite_temperature_time())},
      {"Critical Composite Temperature Time", n(s.critical_composite_temperature_time())},
      {"Thermal Management T1 Transition Count", n(s.thermal_temperature_1_transition_count())},
      {"Thermal Management T2 Transition Count", n(s.thermal_temperature_2_transition_count())},
      {"Thermal Management T1 Total Time", n(s.thermal_temperature_1_total_time())},
      {"Thermal Management T2 Total Time", n(s.thermal_temperature_2_total_time())},
  };
}

}  // namespace dravoctl::subcmd
