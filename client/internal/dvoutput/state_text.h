// State texts of the describe and list pages: "UNCONFIGURED_GOOD", "OPTIMAL(cc!)", a rebuild's
// progress "42.00%" and its status ("in-progress", "pending", "failed").
#pragma once

#include <cstdint>
#include <string>

#include "dravoapi_public.pb.h"

namespace dravoctl::dvoutput {

struct StateText {
  std::string state, progress, status;
};

// The part of an enum value name after its first "_"; a name without one whole.
std::string TransformState(const std::string& name);
// cur / end x 100 with two decimals and "%"; an end of 0 gives "0.00%".
std::string ProgressText(std::uint64_t cur, std::uint64_t end);

StateText getPhysicalDriveState(dvapi::PhysicalDriveState pd_state, dvapi::DriveGroupState dg_state,
                                std::uint64_t rebuild_cur_pos, std::uint64_t rebuild_end_pos,
                                std::int32_t dg_id, std::int32_t rebuilding_dg_id,
                                const std::string& hotspare);
StateText GetPDIState(const dvapi::PhysicalDriveDetailInfo& pd);
StateText GetPDAState(const dvapi::PhysicalDriveInfo& pd);

StateText getDriveGroupState(dvapi::DriveGroupState dg_state, std::uint64_t sync_cur_pos,
                             std::uint64_t sync_end_pos, std::int32_t dg_id,
                             std::int32_t rebuilding_dg_id, bool cc_running, bool cc_error);
StateText GetDGIState(const dvapi::DriveGroupInfo& dg);
StateText GetDGAState(const dvapi::DriveGroupAbstract& dg);

}  // namespace dravoctl::dvoutput
