// The --dg-id values of the drive group and virtual drive lists: ids 0 to 3 are asked of
// the server, 4 and more are looked up in the local md configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/pkg/common/error.h"

namespace dravoctl::subcmd {

struct DgIdFilter {
  std::vector<std::int32_t> server, md;
};

// A refusal is the syntax error "Specified DG ID in incorrect format: %s".
Result<DgIdFilter> ParseDgIdFilter(const std::vector<std::string>& values);

inline bool Contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
  for (std::int32_t i : ids)
    if (i == id) return true;
  return false;
}

}  // namespace dravoctl::subcmd
