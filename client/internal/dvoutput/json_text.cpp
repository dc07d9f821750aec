#include "client/internal/dvoutput/json_text.h"

namespace dravoctl::dvoutput {

std::string EncodeJson(const ordered_json& value) {
  const std::string dumped = value.dump(4, ' ', false, ordered_json::error_handler_t::replace);
  // Outside texts JSON has none of these characters, so every one found is inside a text.
  std::string text;
  text.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<': text += "\\u003c"; break;
      case '>': text += "\\u003e"; break;
      case '&': text += "\\u0026"; break;
      default: text += c;
    }
  }
  return text;
}

}  // namespace dravoctl::dvoutput
