// Completion of id arguments: the existing ids not typed yet.
#pragma once

#include <string>
#include <vector>

#include "client/pkg/common/completion_directive.h"

namespace dravoctl::subcmd {

// No blank after the candidate when fewer than two remain, else no file names.
inline common::Completion RemainingIds(const std::vector<std::string>& existing,
                                       const std::vector<std::string>& args,
                                       const std::string& typed) {
  const std::vector<std::string> left = common::RemoveExistArgs(existing, args);
  return {common::GetAllMatchedPrefix(left, typed),
          left.size() < 2 ? common::kCompNoSpace : common::kCompNoFileComp};
}

}  // namespace dravoctl::subcmd
