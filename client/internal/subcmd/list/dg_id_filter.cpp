/*
 * Sorts the ids given with --dg-id into the two lists of the filter, keeping their order: 2, 5, 0
 * gives server {2, 0} and md {5}.
 */
#include "client/internal/subcmd/list/dg_id_filter.h"

#include "client/internal/dvoutput/errors.h"
#include "client/pkg/common/id_ranges.h"

namespace dravoctl::subcmd {

namespace {
constexpr std::int32_t kFirstMdDgId = 4;
}

Result<DgIdFilter> ParseDgIdFilter(const std::vector<std::string>& values) {
  const Result<std::vector<std::int32_t>> ids = common::ParseRangedStr2Int32(values);
  if (!ids.ok())
    return dvoutput::SyntaxError("Specified DG ID in incorrect format: {}", ids.error->message());
  DgIdFilter filter;
  for (std::int32_t id : ids.value) {
    // A negative id matches neither branch and is dropped without an error.
    if (id >= kFirstMdDgId)
      filter.md.push_back(id);
    else if (id >= 0)
      filter.server.push_back(id);
  }
  return filter;
}

}  // namespace dravoctl::subcmd
