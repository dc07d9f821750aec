// Lines of the describe pages: a label padded to 20 characters, then the value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/pkg/common/printable_text.h"
#include "client/pkg/common/size_text.h"

namespace dravoctl::subcmd {

// Control characters of the value (a drive's model or serial) show as "?".
inline void PageLine(const std::string& label, const std::string& value) {
  std::printf("%-20s%s\n", label.c_str(), common::PrintableText(value).c_str());
}
inline void PageLine(const std::string& label, std::int64_t value) {
  std::printf("%-20s%lld\n", label.c_str(), static_cast<long long>(value));
}
// One "key = value" line under "Attributes:"; both come from the server, shown as PageLine does.
inline void AttributeLine(const std::string& key, const std::string& value) {
  std::printf("%-20s%s = %s\n", "", common::PrintableText(key).c_str(),
              common::PrintableText(value).c_str());
}
// "1.6 TB (1600321314816 B)"; under 1000 bytes the size text alone.
inline std::string SizeWithBytes(std::uint64_t bytes) {
  const std::string text = common::SizeText(bytes);
  return bytes < 1000 ? text : text + " (" + std::to_string(bytes) + " B)";
}
// "[0 1 2]".
template <class T>
std::string NumberList(const std::vector<T>& ids) {
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) text += (i ? " " : "") + std::to_string(ids[i]);
  return text + "]";
}

}  // namespace dravoctl::subcmd
