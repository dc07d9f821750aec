/*
 * Expands decimal ids and ranges from the command line into lists. Every range goes through
 * CheckedRange, which bounds its size before a loop produces any id. ExpandRangeIdListArgs builds
 * on ExpandRangeIdList, which splits at commas and passes each item to ExpandRangeId;
 * ParseRangedIds serves the two typed parsers, and ExpandRangeArg applies the list reading to
 * device names. The first refusal ends the call, and ids already gathered are dropped.
 */
#include "client/pkg/common/id_ranges.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string_view>

#include "client/pkg/common/number_parse.h"
#include "client/pkg/common/text_shape.h"

namespace dravoctl::common {

namespace {

// The set answers whether an id was seen, while the vector keeps the order of first occurrence.
template <class T>
void AppendUnique(std::vector<T>& ids, std::set<T>& seen, T id) {
  if (seen.insert(id).second) ids.push_back(id);
}

Error InvalidRange(const std::string& text, std::uint64_t min, std::uint64_t max) {
  return Error::Plain(fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min, max, text));
}

struct IdRange {
  std::uint64_t first, last;
};

// The one reading of "a-b" for every parser here: a reversed range, one reaching outside
// min..max or one naming more than kMaxRangeIds ids is refused, never taken for no ids.
Result<IdRange> CheckedRange(std::pair<std::string_view, std::string_view> digits,
                             const std::string& text, std::uint64_t min, std::uint64_t max) {
  const Result<std::uint64_t> first = ParseUnsigned(digits.first, 10, 64);
  const Result<std::uint64_t> last = ParseUnsigned(digits.second, 10, 64);
  // The order check comes before the subtraction, which would wrap for a reversed range. The
  // difference is one less than the count: 0-1023 names 1024 ids and passes, 0-1024 is refused.
  if (!first.ok() || !last.ok() || first.value > last.value || first.value < min ||
      last.value > max || last.value - first.value >= kMaxRangeIds)
    return InvalidRange(text, min, max);
  return IdRange{first.value, last.value};
}

// One member of the ParseRangedStr2 family: the number parser differs. A range is the whole
// argument, so "vd1-3" or "1-3x" is refused instead of naming ids 1 to 3.
template <class T>
Result<std::vector<T>> ParseRangedIds(const std::vector<std::string>& args,
                                      Result<T> (*parse)(const std::string&)) {
  std::vector<T> ids;
  std::set<T> seen;
  for (const std::string& arg : args) {
    if (const auto digits = SplitDigitPair(arg, '-')) {
      const Result<IdRange> range = CheckedRange(*digits, arg, 0, std::numeric_limits<T>::max());
      if (!range.ok()) return *range.error;
      // The 64-bit counter can step past the type's largest value. A 32-bit one would wrap to 0
      // after 4294967295 and never end.
      for (std::uint64_t id = range.value.first; id <= range.value.last; ++id)
        AppendUnique(ids, seen, static_cast<T>(id));
      continue;
    }
    const Result<T> id = parse(arg);
    // The parser's own message is dropped; the error carries just the argument.
    if (!id.ok()) return Error::Plain(arg);
    AppendUnique(ids, seen, id.value);
  }
  return ids;
}

// Parsing is limited to 32 bits, so the narrowing cast keeps the value.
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
  // A signed 64-bit value holds every uint32 bound, and a negative number is reported instead of
  // wrapping: "-1" within 0..31 is refused with Input=-1.
  const Result<std::int64_t> v = ParseSigned(text, 10, 64);
  if (!v.ok()) return *v.error;
  if (v.value < std::int64_t(min) || v.value > std::int64_t(max))
    return Error::Plain(fmt::format("Out of range: Min={}, Max={}, Input={}", min, max, v.value));
  return static_cast<std::uint32_t>(v.value);
}

Result<IdList> ExpandRangeId(const std::string& text, std::uint32_t min, std::uint32_t max) {
  const auto digits = SplitDigitPair(text, '-');
  // Text that is not a digit pair is read as a single number, so it fails with RangedAtoi's
  // message and not the range one.
  if (!digits) {
    const Result<std::uint32_t> id = RangedAtoi(text, min, max);
    if (!id.ok()) return *id.error;
    return IdList{id.value};
  }
  const Result<IdRange> range = CheckedRange(*digits, text, min, max);
  if (!range.ok()) return *range.error;
  IdList ids;
  for (std::uint64_t id = range.value.first; id <= range.value.last; ++id)
    ids.push_back(std::uint32_t(id));
  return ids;
}

Result<IdList> ExpandRangeIdList(const std::string& text, std::uint32_t min, std::uint32_t max) {
  IdList ids;
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    // After the last comma the count is far larger than what is left, and substr cuts it to the
    // rest of the text.
    const Result<IdList> part = ExpandRangeId(text.substr(begin, comma - begin), min, max);
    if (!part.ok()) return *part.error;
    ids.insert(ids.end(), part.value.begin(), part.value.end());
    // Each range is bounded on its own, but several can add up: "0-1023,5" names 1025 ids and is
    // refused. Duplicates count too.
    if (ids.size() > kMaxRangeIds) return InvalidRange(text, min, max);
    if (comma == std::string::npos) return ids;
    begin = comma + 1;
  }
}

Result<IdList> ExpandRangeIdListArgs(const std::vector<std::string>& args, std::uint32_t min,
                                     std::uint32_t max) {
  IdList ids;
  std::set<std::uint32_t> seen;
  // The limit on ids applies to each argument separately, so the joined list may be longer than
  // kMaxRangeIds.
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
  // The text before the first digit is kept; the id list runs from there to the end.
  const size_t first_digit = arg.find_first_of("0123456789");
  // A bare number, or a name without digits, has no lead and list to split.
  if (first_digit == 0 || first_digit == std::string::npos) return std::vector<std::string>{arg};
  const std::string lead = arg.substr(0, first_digit);
  const std::string list = arg.substr(first_digit);
  for (const std::string& prefix : ranged_prefixes) {
    // Both readings of the tail must be id lists. With prefix "/dev/nvme", "/dev/nvme0-2" splits
    // into "/dev/nvme" and "0-2", but "/dev/nvme0n1" does not qualify. A prefix that holds a digit
    // itself fails the second test, because the list would begin inside it.
    if (!arg.starts_with(prefix) || !IsIdListText(std::string_view(arg).substr(prefix.size())) ||
        !IsIdListText(list))
      continue;
    const Result<IdList> ids = ExpandRangeIdList(list, min, max);
    // Once the form matches, a bad range is an error and the argument is not returned unexpanded.
    if (!ids.ok()) return *ids.error;
    std::vector<std::string> devices;
    for (std::uint32_t id : ids.value) devices.push_back(lead + std::to_string(id));
    return devices;
  }
  return std::vector<std::string>{arg};
}

}  // namespace dravoctl::common
