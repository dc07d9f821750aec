// Results of commands on several ids: the ids that succeeded and one record per failed id,
// shown as one item line each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/internal/cli/command.h"
#include "client/internal/dvoutput/json_text.h"
#include "dravoapi_public.pb.h"

namespace dravoctl::dvoutput {

struct FailedIdStatus {
  std::uint32_t Id = 0;
  std::uint32_t ErrorCode = 0;
  std::string ErrorMessage;
};
void to_json(ordered_json& j, const FailedIdStatus& f);

std::vector<FailedIdStatus> FailedIds(
    const google::protobuf::RepeatedPtrField<dvapi::FailedIDStatus>& failed);

// "<Command> <component> <name> successfully." for each successful id, then the failure
// line with the message for each failed one; `name` makes "DG0", "DG0/VD3", ...
void PrintIdResults(const cli::Command& command, const std::vector<std::uint32_t>& successful,
                    const std::vector<FailedIdStatus>& failed,
                    const std::function<std::string(std::uint32_t)>& name);

}  // namespace dravoctl::dvoutput
