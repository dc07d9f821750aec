/*
 * Validates, documents and completes attribute and value pairs from one table. ReplaceExistIDs has
 * to run on the table before the other functions if they are to see real ids, since they treat a
 * place holder as ordinary text.
 */
#include "client/pkg/common/attributes.h"

#include <fmt/format.h>

#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/id_ranges.h"
#include "client/pkg/common/number_parse.h"
#include "client/pkg/common/text_list.h"
#include "client/pkg/common/text_shape.h"

namespace dravoctl::common {

// For "0...3" the bounds are 0 and 3: the value "0-2,3" passes, while "2-4" is refused because 4
// lies above the maximum.
bool IsValidVal(const std::string& value, const std::string& allowed) {
  constexpr std::string_view kDots = "...";
  const size_t dots = allowed.find(kDots);
  const std::string_view low = std::string_view(allowed).substr(0, dots);
  const std::string_view high =
      dots == std::string::npos ? "" : std::string_view(allowed).substr(dots + kDots.size());
  // Anything without digits on both sides, such as "on", is a literal that the value must equal
  // exactly, case included.
  if (!IsDigits(low) || !IsDigits(high)) return value == allowed;
  // Parsing to 32 bits keeps the casts below from losing anything.
  const Result<std::uint64_t> min = ParseUnsigned(low, 10, 32);
  const Result<std::uint64_t> max = ParseUnsigned(high, 10, 32);
  if (!min.ok() || !max.ok() || !IsIdListText(value)) return false;
  return ExpandRangeIdList(value, std::uint32_t(min.value), std::uint32_t(max.value)).ok();
}

// Only the first two arguments are looked at; a caller that wants no more must check the count
// itself.
std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args) {
  if (args.size() < 2) return MinArgs(args, 2);
  const std::string& attr = args[0];
  const std::string& value = args[1];
  const auto it = table.find(attr);
  if (it == table.end()) {
    std::vector<std::string> names;
    for (const auto& [name, values] : table) names.push_back(name);
    return fmt::format("Unknown attribute: {} (Expects: {})", attr, BracketList(names));
  }
  // One matching entry is enough, so literals and ranges can stand side by side for the same
  // attribute.
  for (const std::string& allowed : it->second)
    if (IsValidVal(value, allowed)) return "";
  return fmt::format("Invalid {} value: {} (Expects: {})", attr, value, BracketList(it->second));
}

std::string GenerateValidAttrStr(const AttrTable& table) {
  std::string text = "\n<Attribute> <Value>:";
  for (const auto& [attr, values] : table) {
    text += "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      // The first value follows the attribute's name; later ones are indented by the same width.
      // For "mode" that is 2 + 4 + 2 = 8 columns.
      text += i == 0 ? "  " + attr + ": " : std::string(attr.size() + 4, ' ');
      text += values[i] + "\n";
    }
  }
  return text;
}

Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args,
                             const std::string& typed) {
  if (args.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, values] : table) names.push_back(name);
    return {GetAllMatchedPrefix(names, typed), kCompNoFileComp};
  }
  // Once both attribute and value are given, or the attribute is unknown, there is nothing to
  // offer.
  const auto it = args.size() == 1 ? table.find(args[0]) : table.end();
  if (it == table.end()) return {{}, kCompNoFileComp};
  if (typed.empty()) return {it->second, kCompNoFileComp};
  return {GetAllMatchedPrefix(it->second, typed), kCompNoSpace};
}

void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids) {
  for (auto& [attr, values] : table) {
    for (size_t i = 0; i < values.size();) {
      const std::vector<std::string>* ids = values[i] == "<DG_ID>"   ? &dg_ids
                                            : values[i] == "<PD_ID>" ? &pd_ids
                                                                     : nullptr;
      if (!ids) {
        ++i;
        continue;
      }
      // The last value fills the gap and the ids go to the end, so order is not kept: "<DG_ID>",
      // "none" with ids 0 and 1 becomes "none", "0", "1". The index stays put because the value
      // moved here may be a place holder too. With no ids the place holder just disappears.
      values[i] = values.back();
      values.pop_back();
      values.insert(values.end(), ids->begin(), ids->end());
    }
  }
}

}  // namespace dravoctl::common
