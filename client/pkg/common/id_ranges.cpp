#include "client/pkg/common/id_ranges.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

#include "client/pkg/common/number_parse.h"

namespace dravoctl::common {

namespace {

constexpr char kIdListPattern[] = "([0-9]+|[0-9]+-[0-9]+)(,([0-9]+|[0-9]+-[0-9]+))*";

template <class T>
void AppendUnique(std::vector<T>& ids, std::set<T>& seen, T id) {
  if (seen.insert(id).second) ids.push_back(id);
}

std::string RegexEscape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::vector<std::string> DigitRuns(const std::string& text) {
  static const std::regex digits("[0-9]+");
  std::vector<std::string> runs;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), digits);
       it != std::sregex_iterator(); ++it)
    runs.push_back(it->str());
  return runs;
}

// One member of the ParseRangedStr2 family: the number parser differs. A range is the whole
// argument, so "vd1-3" or "1-3x" is refused instead of naming ids 1 to 3.
template <class T>
Result<std::vector<T>> ParseRangedIds(const std::vector<std::string>& args,
                                      Result<T> (*parse)(const std::string&)) {
  static const std::regex range(R"(^\d+-\d+$)");
  std::vector<T> ids;
  std::set<T> seen;
  for (const std::string& arg : args) {
    const bool is_range = std::regex_match(arg, range);
    const std::vector<std::string> runs = DigitRuns(arg);
    if (is_range) {
      if (runs.size() != 2) return Error::Plain(arg);
      const Result<T> first = parse(runs[0]);
      const Result<T> last = parse(runs[1]);
      if (!first.ok() || !last.ok()) return Error::Plain(arg);
      if (first.value > last.value) continue;
      if (static_cast<std::int64_t>(last.value) - first.value + 1 > std::int64_t(kMaxRangeIds))
        return Error::Plain(arg);
      for (std::int64_t id = first.value; id <= last.value; ++id)
        AppendUnique(ids, seen, static_cast<T>(id));
      continue;
    }
    if (runs.empty()) return Error::Plain(arg);
    const Result<T> id = parse(arg);
    if (!id.ok()) return Error::Plain(arg);
    AppendUnique(ids, seen, id.value);
  }
  return ids;
}

Result<std::int32_t> ParseInt32(const std::string& text) {
  const Result<std::int64_t> v = ParseSigned(text, 10, 32);
  if (!v.ok()) return *v.error;
  return static_cast<std::int32_t>(v.value);
}

Result<std::uint32_t> ParseUint32(const std::string& text) {
  const Result<std::uint64_t> v = ParseUnsigned(text, 10, 32);
  if (!v.ok()) return *v.error;
  return static_cast<std::uint32_t>(v.value);
}

}  // namespace

Result<std::uint32_t> RangedAtoi(const std::string& text, std::uint32_t min, std::uint32_t max) {
  const Result<std::int64_t> v = ParseSigned(text, 10, 64);
  if (!v.ok()) return *v.error;
  if (v.value < std::int64_t(min) || v.value > std::int64_t(max))
    return Error::Plain(fmt::format("Out of range: Min={}, Max={}, Input={}", min, max, v.value));
  return static_cast<std::uint32_t>(v.value);
}

Result<IdList> ExpandRangeId(const std::string& text, std::uint32_t min, std::uint32_t max) {
  static const std::regex range("^([0-9]+)-([0-9]+)$");
  std::smatch m;
  if (!std::regex_match(text, m, range)) {
    const Result<std::uint32_t> id = RangedAtoi(text, min, max);
    if (!id.ok()) return *id.error;
    return IdList{id.value};
  }
  const Result<std::uint64_t> start = ParseUnsigned(m[1].str(), 10, 64);
  const Result<std::uint64_t> end = ParseUnsigned(m[2].str(), 10, 64);
  if (!start.ok() || !end.ok() || start.value > end.value || start.value < min || end.value > max)
    return Error::Plain(fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min, max, text));
  IdList ids;
  for (std::uint64_t id = start.value; id <= end.value; ++id) ids.push_back(std::uint32_t(id));
  return ids;
}

Result<IdList> ExpandRangeIdList(const std::string& text, std::uint32_t min, std::uint32_t max) {
  IdList ids;
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    const Result<IdList> part = ExpandRangeId(text.substr(begin, comma - begin), min, max);
    if (!part.ok()) return *part.error;
    ids.insert(ids.end(), part.value.begin(), part.value.end());
    if (comma == std::string::npos) return ids;
    begin = comma + 1;
  }
}

Result<IdList> ExpandRangeIdListArgs(const std::vector<std::string>& args, std::uint32_t min,
                                     std::uint32_t max) {
  IdList ids;
  std::set<std::uint32_t> seen;
  for (const std::string& arg : args) {
    const Result<IdList> part = ExpandRangeIdList(arg, min, max);
    if (!part.ok()) return *part.error;
    for (std::uint32_t id : part.value) AppendUnique(ids, seen, id);
  }
  return ids;
}

Result<std::vector<std::int32_t>> ParseRangedStr2Int32(const std::vector<std::string>& args) {
  return ParseRangedIds<std::int32_t>(args, ParseInt32);
}

Result<std::vector<std::uint32_t>> ParseRangedStr2Uint32(const std::vector<std::string>& args) {
  return ParseRangedIds<std::uint32_t>(args, ParseUint32);
}

Result<std::vector<std::string>> ExpandRangeArg(const std::vector<std::string>& ranged_prefixes,
                                                const std::string& arg, std::uint32_t min,
                                                std::uint32_t max) {
  static const std::regex split(std::string(R"(^([^\d]+)()") + kIdListPattern + ")$");
  for (const std::string& prefix : ranged_prefixes) {
    const std::regex whole("^" + RegexEscape(prefix) + kIdListPattern + "$");
    std::smatch m;
    if (!std::regex_match(arg, whole) || !std::regex_match(arg, m, split)) continue;
    const Result<IdList> ids = ExpandRangeIdList(m[2].str(), min, max);
    if (!ids.ok()) return *ids.error;
    std::vector<std::string> devices;
    for (std::uint32_t id : ids.value) devices.push_back(m[1].str() + std::to_string(id));
    return devices;
  }
  return std::vector<std::string>{arg};
}

}  // namespace dravoctl::common
