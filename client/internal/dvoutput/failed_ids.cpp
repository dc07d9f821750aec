/*
 * Copies the failed entries of a reply into plain records, which serve both the JSON result and
 * the item lines.
 */
#include "client/internal/dvoutput/failed_ids.h"

#include "client/internal/dvoutput/command_result.h"

namespace dravoctl::dvoutput {

void to_json(ordered_json& j, const FailedIdStatus& f) {
  j = ordered_json{{"Id", f.Id}, {"ErrorCode", f.ErrorCode}, {"ErrorMessage", f.ErrorMessage}};
}

std::vector<FailedIdStatus> FailedIds(
    const google::protobuf::RepeatedPtrField<dvapi::FailedIDStatus>& failed) {
  std::vector<FailedIdStatus> records;
  for (const dvapi::FailedIDStatus& f : failed)
    records.push_back({f.id(), f.code(), f.error_message()});
  return records;
}

void PrintIdResults(const cli::Command& command, const std::vector<std::uint32_t>& successful,
                    const std::vector<FailedIdStatus>& failed,
                    const std::function<std::string(std::uint32_t)>& name) {
  for (std::uint32_t id : successful) PrintCommandResult(command, std::nullopt, name(id));
  // Each record is made a status error again, because PrintCommandResult words its failure line
  // from an error; the error it returns is dropped, so the command's overall result is left to the
  // caller.
  for (const FailedIdStatus& f : failed)
    PrintCommandResult(command, Error::Status(f.ErrorCode, f.ErrorMessage), name(f.Id));
}

}  // namespace dravoctl::dvoutput
