// JSON as the client writes it: records as ordered_json in their fields' order, an indent of
// four blanks, "<", ">" and "&" inside texts written as \u003c, \u003e and \u0026, and bad
// UTF-8 replaced by U+FFFD. Map keys come out in byte order when written from a std::map.
//
//   std::string text = EncodeJson(ordered_json{{"ErrorCode", 0}});
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dravoctl::dvoutput {

using nlohmann::ordered_json;

std::string EncodeJson(const ordered_json& value);

// A list the client builds itself: [] when empty.
template <class T>
ordered_json JsonList(const std::vector<T>& items) {
  ordered_json list = ordered_json::array();
  for (const T& item : items) list.push_back(item);
  return list;
}
// A list copied from a reply: null when empty, as an unset list is.
template <class T>
ordered_json JsonReplyList(const std::vector<T>& items) {
  return items.empty() ? ordered_json(nullptr) : JsonList(items);
}

}  // namespace dravoctl::dvoutput
