// Id lists on the command line: "0-2,5" and the arguments "0-2" "5" name the same ids.
// An item is a decimal number n or a range a-b (a <= b) standing for a, a+1, ..., b.
//
//   Result<std::vector<uint32_t>> ids = ExpandRangeIdListArgs({"0-2", "1,5"}, 0, 31);  // 0 1 2 5
//
// Refusals are plain errors (no status code); the calling command words its own message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/pkg/common/error.h"

namespace dravoctl::common {

using IdList = std::vector<std::uint32_t>;

// The most ids one range, or one list of ExpandRangeIdList, may name; more are refused
// ("Invalid ID range: ...").
inline constexpr std::uint64_t kMaxRangeIds = 1024;

// A decimal number (optional sign) within min..max.
Result<std::uint32_t> RangedAtoi(const std::string& text, std::uint32_t min, std::uint32_t max);
// "a-b" within min..max (a reversed one is refused), or one number through RangedAtoi.
Result<IdList> ExpandRangeId(const std::string& text, std::uint32_t min, std::uint32_t max);
// Comma-separated items through ExpandRangeId, joined in order, duplicates kept; at most
// kMaxRangeIds ids.
Result<IdList> ExpandRangeIdList(const std::string& text, std::uint32_t min, std::uint32_t max);
// Every argument through ExpandRangeIdList; duplicates removed, first occurrence kept.
Result<IdList> ExpandRangeIdListArgs(const std::vector<std::string>& args, std::uint32_t min,
                                     std::uint32_t max);

// Ids of the list commands: ranges and numbers, no duplicates. A range is refused as
// ExpandRangeId refuses one, within 0 and the type's largest value; a refused number is the
// error's text.
Result<std::vector<std::int32_t>> ParseRangedStr2Int32(const std::vector<std::string>& args);
Result<std::vector<std::uint32_t>> ParseRangedStr2Uint32(const std::vector<std::string>& args);

// A device argument whose tail is an id list after one of `ranged_prefixes` expands to one
// text per id ("/dev/nvme0-2" -> /dev/nvme0 /dev/nvme1 /dev/nvme2); any other argument is
// returned alone.
Result<std::vector<std::string>> ExpandRangeArg(const std::vector<std::string>& ranged_prefixes,
                                                const std::string& arg, std::uint32_t min,
                                                std::uint32_t max);

}  // namespace dravoctl::common
