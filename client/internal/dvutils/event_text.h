// Event texts of the event list: the catalogue "C:/Program Files/Ostrevo/l10n/en-us.json"
// and its "${key}" place holders.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "client/pkg/common/error.h"

namespace dravoctl::dvutils {

inline constexpr char kEventCatalogue[] = "C:/Program Files/Ostrevo/l10n/en-us.json";

struct DravoEvent {
  std::int64_t code = 0;
  std::string severity;
  std::map<std::string, std::string> messages;
};

// The catalogue's entries keyed by their code in decimal; an open or decode error is
// returned as it is.
Result<std::map<std::string, DravoEvent>> GetEventL10nMap();
// Every "${key}" whose key the map holds is replaced by its value; others stay.
std::string ParseAndReplace(const std::string& text,
                            const std::map<std::string, std::string>& values);
// "N/A" for a negative node, else the number.
std::string NumaNodeStr(std::int32_t node);

}  // namespace dravoctl::dvutils
