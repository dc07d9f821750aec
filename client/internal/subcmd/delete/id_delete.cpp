/*
 * Turns the ids a delete command asked for and the failure records of its reply into the final
 * output. The reply names only failures, so an id without a record counts as deleted; callers must
 * therefore pass every id they tried. The same two lists feed the JSON record and the printed
 * lines.
 */
#include "client/internal/subcmd/delete/id_delete.h"

#include <string>

#include "client/internal/dvapi/id_lists.h"
#include "client/internal/dvoutput/command_result.h"
#include "client/internal/dvoutput/failed_ids.h"

namespace dravoctl::subcmd {

MaybeError OutputIdDeleteResult(
    cli::Command& cmd, const IdDeleteNames& names, const std::vector<std::uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<dvapi::FailedIDStatus>& failed) {
  MaybeError error;
  if (failed.size() > 0) error = dvoutput::CommandPartialError("{}", names.partial);
  const std::vector<std::uint32_t> successful = api::FilterFailedIds(ids, failed);
  const std::vector<dvoutput::FailedIdStatus> failures = dvoutput::FailedIds(failed);
  const dvoutput::ordered_json json{{names.successful_key, dvoutput::JsonList(successful)},
                                    {names.failed_key, dvoutput::JsonList(failures)}};
  dvoutput::OutputResult(cmd, error, json, [&] {
    dvoutput::PrintIdResults(cmd, successful, failures, [&](std::uint32_t id) {
      return names.item + std::to_string(id);
    });
  });
  return error;
}

}  // namespace dravoctl::subcmd
