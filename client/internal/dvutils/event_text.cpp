/*
 * Reads the event catalogue into a map by code and, separately, fills the place holders of a text
 * with values; neither function calls the other, so joining the two is up to the caller.
 */
#include "client/internal/dvutils/event_text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/paths.h"

namespace dravoctl::dvutils {

Result<std::map<std::string, DravoEvent>> GetEventL10nMap() {
  std::ifstream in(plat::host_path(kEventCatalogue));
  if (!in)
    return Error::Plain(std::string("open ") + kEventCatalogue + ": " + std::strerror(errno));
  std::map<std::string, DravoEvent> events;
  try {
    const nlohmann::json catalogue = nlohmann::json::parse(in);
    for (const auto& [key, entry] : catalogue.items()) {
      DravoEvent event;
      // at throws when an entry has no code, and the catch below then gives up the whole
      // catalogue; severity and messages may be absent.
      event.code = entry.at("code").get<std::int64_t>();
      event.severity = entry.value("severity", "");
      if (entry.contains("messages"))
        event.messages = entry.at("messages").get<std::map<std::string, std::string>>();
      // The catalogue's own key is not used; of two entries with one code the later one stays.
      events[std::to_string(event.code)] = std::move(event);
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::Plain(e.what());
  }
  return events;
}

std::string ParseAndReplace(const std::string& text,
                            const std::map<std::string, std::string>& values) {
  std::string result;
  size_t at = 0;
  while (true) {
    const size_t open = text.find("${", at);
    const size_t close = open == std::string::npos ? open : text.find('}', open + 2);
    if (close == std::string::npos) return result + text.substr(at);
    const auto value = values.find(text.substr(open + 2, close - open - 2));
    result += text.substr(at, open - at);
    result += value == values.end() ? text.substr(open, close - open + 1) : value->second;
    // Goes on behind the mark in the source text, so an inserted value is not expanded again:
    // "${a} ${b}" with only a = 7 gives "7 ${b}".
    at = close + 1;
  }
}

std::string NumaNodeStr(std::int32_t node) { return node < 0 ? "N/A" : std::to_string(node); }

}  // namespace dravoctl::dvutils
