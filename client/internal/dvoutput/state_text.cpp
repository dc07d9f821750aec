/*
 * Words the state of physical drives and drive groups for the pages. The detail and list messages
 * of each kind pass through a shared template, which hands their fields to one function per kind;
 * that function picks state, progress and status. Nothing is kept between calls, so a text depends
 * on the message alone.
 */
#include "client/internal/dvoutput/state_text.h"

#include <fmt/format.h>

namespace dravoctl::dvoutput {

namespace {

// An enum value the schema does not name shows as its number.
template <class Enum>
std::string EnumName(Enum value, const std::string& (*name_of)(Enum)) {
  const std::string& name = name_of(value);
  return name.empty() ? std::to_string(static_cast<int>(value)) : TransformState(name);
}

// Gives EnumName a function of exactly the pointer type it takes, whatever form the generated name
// function has.
const std::string& PdStateName(dvapi::PhysicalDriveState v) {
  return dvapi::PhysicalDriveState_Name(v);
}
const std::string& DgStateName(dvapi::DriveGroupState v) { return dvapi::DriveGroupState_Name(v); }

}  // namespace

// PDS_REBUILD becomes REBUILD; later underscores stay, so A_B_C gives B_C.
std::string TransformState(const std::string& name) {
  const size_t underscore = name.find('_');
  return underscore == std::string::npos ? name : name.substr(underscore + 1);
}

std::string ProgressText(std::uint64_t cur, std::uint64_t end) {
  if (end == 0) return "0.00%";  // a task that has not learnt its length yet
  // The casts come before the division, as whole numbers would give 0 until the end is reached: 1
  // of 3 is 33.33%. Nothing caps a cur beyond end.
  return fmt::format("{:2.2f}%", double(cur) / double(end) * 100);
}

StateText getPhysicalDriveState(dvapi::PhysicalDriveState pd_state, dvapi::DriveGroupState dg_state,
                                std::uint64_t rebuild_cur_pos, std::uint64_t rebuild_end_pos,
                                std::int32_t dg_id, std::int32_t rebuilding_dg_id,
                                const std::string& hotspare) {
  StateText text{EnumName(pd_state, PdStateName), "", ""};
  // Progress and status belong to a rebuilding drive alone; it returns early and so does not show
  // its hotspare text.
  if (pd_state == dvapi::PDS_REBUILD) {
    text.progress = ProgressText(rebuild_cur_pos, rebuild_end_pos);
    switch (dg_state) {
      case dvapi::DGS_RECOVERY:
        // Only the group named by rebuilding_dg_id is at work: with dg_id 2 and rebuilding_dg_id 0
        // the drive is pending.
        text.status = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
        break;
      case dvapi::DGS_FAILED:
      case dvapi::DGS_RESCUE: text.status = "failed"; break;
      case dvapi::DGS_RESYNC: text.status = "pending"; break;
      default: text.status = "in-progress";
    }
    return text;
  }
  if (!hotspare.empty()) text.state += " (HOTSPARE: " + hotspare + ")";
  return text;
}

// The detail and list records of a drive carry the same fields.
template <class Pd>
StateText PdState(const Pd& pd) {
  return getPhysicalDriveState(pd.state(), pd.dg_state(), pd.rebuild_cur_pos(),
                               pd.rebuild_end_pos(), pd.dg_id(), pd.rebuilding_dg_id(),
                               pd.hotspare());
}

StateText GetPDIState(const dvapi::PhysicalDriveDetailInfo& pd) { return PdState(pd); }
StateText GetPDAState(const dvapi::PhysicalDriveInfo& pd) { return PdState(pd); }

StateText getDriveGroupState(dvapi::DriveGroupState dg_state, std::uint64_t sync_cur_pos,
                             std::uint64_t sync_end_pos, std::int32_t dg_id,
                             std::int32_t rebuilding_dg_id, bool cc_running, bool cc_error) {
  std::string state = EnumName(dg_state, DgStateName);
  // Both flags turn OPTIMAL into OPTIMAL(cc!); cc_error alone gives OPTIMAL(!).
  if (cc_running || cc_error)
    state += std::string("(") + (cc_running ? "cc" : "") + (cc_error ? "!" : "") + ")";
  const std::string status = dg_id == rebuilding_dg_id ? "in-progress" : "pending";
  switch (dg_state) {
    // Recovery leaves progress empty and does not read the sync positions; the percentage is shown
    // on the rebuilding drives.
    case dvapi::DGS_RECOVERY: return {state, "", status};
    case dvapi::DGS_INIT:
    case dvapi::DGS_RESYNC: return {state, ProgressText(sync_cur_pos, sync_end_pos), status};
    default: return {state, "", ""};
  }
}

template <class Dg>
StateText DgState(const Dg& dg) {
  return getDriveGroupState(dg.state(), dg.sync_cur_pos(), dg.sync_end_pos(), dg.dg_id(),
                            dg.rebuilding_dg_id(), dg.cc_running(), dg.cc_error());
}

StateText GetDGIState(const dvapi::DriveGroupInfo& dg) { return DgState(dg); }
StateText GetDGAState(const dvapi::DriveGroupAbstract& dg) { return DgState(dg); }

}  // namespace dravoctl::dvoutput
