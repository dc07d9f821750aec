/*
 * Checks argument counts and prefixes, building a message only on refusal. CheckValidPrefix and
 * IsValidGUID share one prefix test.
 */
#include "client/pkg/common/arg_checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/pkg/common/text_list.h"

namespace dravoctl::common {

namespace {

// With no prefixes nothing matches, while an empty prefix matches any text.
bool HasPrefix(const std::string& text, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return text.starts_with(p); });
}

}  // namespace

std::string MinArgs(const std::vector<std::string>& args, size_t n) {
  // The bound itself passes: two arguments satisfy a minimum of 2, and likewise a maximum of 2 in
  // MaxArgs.
  return args.size() >= n ? "" : fmt::format("Requires at least {} argument(s)", n);
}

std::string MaxArgs(const std::vector<std::string>& args, size_t n) {
  return args.size() <= n ? "" : fmt::format("Requires at most {} argument(s)", n);
}

std::string ExactArgs(const std::vector<std::string>& args, size_t n) {
  return args.size() == n ? "" : fmt::format("Requires exactly {} argument(s)", n);
}

std::string NoArgs(const std::vector<std::string>& args) {
  return args.empty() ? "" : "Requires no argument";
}

std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& args) {
  // Stops at the first argument that fails, so the message names that one alone. An empty argument
  // list passes.
  for (const std::string& arg : args)
    if (!HasPrefix(arg, prefixes))
      return fmt::format("Invalid prefix: {} (Expects: {})", arg, BracketList(prefixes));
  return "";
}

bool IsValidGUID(const std::string& text) { return HasPrefix(text, {"nqn.", "t10.", "naa."}); }

}  // namespace dravoctl::common
