// DravoService::PhysicalDriveDescribe, PhysicalDriveList and
// PhysicalDriveListID: the records of the drives that exist.
#include <cstring>
#include <set>
#include <string>

#include "server/core/dravo_service.h"
#include "server/gpu/abi/ipc_page.h"
#include "server/core/config_records.h"

namespace {

// What a drive's records take from its group, its spares and the control page.
struct PdRecordContext {
  // Empty for a drive that is no spare.
  std::string hotspare;
  // Stays -1 without a group; cast to unsigned for the record, that becomes 18446744073709551615.
  std::int64_t rebuild_end_pos = -1;
  // Also 0 when the drive's group is not found, so a reader needs dg_id to tell the two apart.
  int dg_state = 0;
  // The control page's value, not matched against the drive's own group; -1 when there is no page.
  int rebuilding_dg_id = -1;
};

// "global" first (-1 sorts lowest), then the groups in ascending order.
std::string hotspare_text(const std::set<int>& dg_ids) {
  // The set {-1, 3} becomes "global, 3"; an empty set gives an empty text.
  std::string text;
  for (const int dg_id : dg_ids) {
    if (!text.empty()) text += ", ";
    text += dg_id < 0 ? "global" : std::to_string(dg_id);
  }
  return text;
}

template <typename Value>
Value log_value(const std::uint8_t* log, std::size_t offset) {
  // Copied bytewise because the log is a plain byte array: reading it through a Value pointer
  // would break the aliasing rules and might be misaligned.
  Value value{};
  std::memcpy(&value, log + offset, sizeof value);  // little-endian, as the page lays it out
  return value;
}

// The fields of the S.M.A.R.T. / Health Information log page (identifier 02h).
void fill_smart_log(const PdSmartRecord& smart, dvapi::NVMeSMARTLog& out) {
  const std::uint8_t* log = smart.log;
  out.set_critical_warning(log[0]);
  // From the record's own temperature field, not from the log bytes as its neighbours are.
  out.set_temperature(static_cast<std::uint32_t>(smart.temperature));
  out.set_available_spare(log[3]);
  out.set_spare_thresh(log[4]);
  out.set_percent_used(log[5]);
  out.set_endurance_group_critical_warning_summary(log[6]);
  using Setter = void (dvapi::NVMeSMARTLog::*)(std::uint64_t);
  // Each counter is 16 bytes wide, more than a protobuf integer holds, so it is split into two
  // 64-bit halves. The row at 32 gives bytes 32 to 39 as the low half and 40 to 47 as the high
  // one; the last row, at 176, ends at byte 191, right before the fields read after the loop.
  const struct {
    std::size_t offset;
    Setter low, high;
  } counters[] = {
      {32, &dvapi::NVMeSMARTLog::set_data_units_read_low, &dvapi::NVMeSMARTLog::set_data_units_read_high},
      {48, &dvapi::NVMeSMARTLog::set_data_units_written_low,
       &dvapi::NVMeSMARTLog::set_data_units_written_high},
      {64, &dvapi::NVMeSMARTLog::set_host_reads_low, &dvapi::NVMeSMARTLog::set_host_reads_high},
      {80, &dvapi::NVMeSMARTLog::set_host_writes_low, &dvapi::NVMeSMARTLog::set_host_writes_high},
      {96, &dvapi::NVMeSMARTLog::set_controller_busy_time_low,
       &dvapi::NVMeSMARTLog::set_controller_busy_time_high},
      {112, &dvapi::NVMeSMARTLog::set_power_cycles_low, &dvapi::NVMeSMARTLog::set_power_cycles_high},
      {128, &dvapi::NVMeSMARTLog::set_power_on_hours_low,
       &dvapi::NVMeSMARTLog::set_power_on_hours_high},
      {144, &dvapi::NVMeSMARTLog::set_unsafe_shutdown_low,
       &dvapi::NVMeSMARTLog::set_unsafe_shutdown_high},
      {160, &dvapi::NVMeSMARTLog::set_media_errors_low, &dvapi::NVMeSMARTLog::set_media_errors_high},
      {176, &dvapi::NVMeSMARTLog::set_number_of_error_log_entries_low,
       &dvapi::NVMeSMARTLog::set_number_of_error_log_entries_high},
  };
  for (const auto& counter : counters) {
    (out.*counter.low)(log_value<std::uint64_t>(log, counter.offset));
    (out.*counter.high)(log_value<std::uint64_t>(log, counter.offset + 8));
  }
  out.set_warning_composite_temperature_time(log_value<std::uint32_t>(log, 192));
  out.set_critical_composite_temperature_time(log_value<std::uint32_t>(log, 196));
  // Bytes 200 to 215 lie in between and are not copied; these four 32-bit values end at byte 231.
  out.set_thermal_temperature_1_transition_count(log_value<std::uint32_t>(log, 216));
  out.set_thermal_temperature_2_transition_count(log_value<std::uint32_t>(log, 220));
  out.set_thermal_temperature_1_total_time(log_value<std::uint32_t>(log, 224));
  out.set_thermal_temperature_2_total_time(log_value<std::uint32_t>(log, 228));
}

// The fields PhysicalDriveDetailInfo and PhysicalDriveInfo share by name.
template <typename Record>
void fill_pd_record(const DravoPhysicalDrive& drive, const PdRecordContext& context,
                    Record& record) {
  // The template serves both messages because generated protobuf classes share no base with these
  // setters; a field added here must therefore exist in both, with the same name.
  record.set_uuid(drive.uuid());
  record.set_guid(drive.guid());
  record.set_pd_id(drive.pd_id());
  record.set_dg_id(drive.dg_id());
  record.set_slot_id(drive.led_slot_id());
  record.set_model(drive.model());
  record.set_sector_num(drive.sects());
  record.set_devpath(drive.dev_path());
  record.set_numa_node(drive.get_numa_node());
  record.set_state(static_cast<dvapi::PhysicalDriveState>(drive.state()));
  record.set_is_locating((drive.flags() & dvapi::PDF_LOCATING) != 0);
  record.set_hotspare(context.hotspare);
  record.set_rebuild_cur_pos(static_cast<std::uint64_t>(drive.rebuild_pos()));
  record.set_rebuilding_dg_id(context.rebuilding_dg_id);
  record.set_rebuild_end_pos(static_cast<std::uint64_t>(context.rebuild_end_pos));
  record.set_dg_state(static_cast<dvapi::DriveGroupState>(context.dg_state));
  record.set_serial(drive.serial());
}

PdRecordContext pd_record_context(const DravoPhysicalDrive& drive, const HotspareManager& spares,
                                  const DriveGroupMap& groups, IPCPage* page)
    DRAVO_REQUIRES(service_lock) {
  PdRecordContext context;
  std::set<int> spare_for;
  // Only an answer of 0 fills the text; otherwise it stays empty.
  if (spares.get_dgs(drive.guid(), spare_for) == 0)
    context.hotspare = hotspare_text(spare_for);
  // A free drive has a negative group id, finds no group here and keeps the defaults. For a
  // member, the end position is the sector count the group uses on each member, which need not be
  // the drive's own size.
  if (const auto dg = groups.find(drive.dg_id()); dg != groups.end()) {
    context.rebuild_end_pos = static_cast<std::int64_t>(dg->second->member_sectors());
    context.dg_state = dg->second->state();
  }
  // The page pointer may be null. The value is loaded anew for each drive, so it can differ
  // between the records of one list.
  if (page) context.rebuilding_dg_id = ipc_load(page->progress_dg);
  return context;
}

}  // namespace

grpc::Status DravoService::PhysicalDriveDescribe(const dvapi::PhysicalDriveDescribeRequest& request,
                                                 dvapi::PhysicalDriveDescribeReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  // The drive map is keyed by GUID, so a lookup by id needs the record as well.
  const auto drive = config_find_pd(inventory_.config(), inventory_.drives(), request.pd_id());
  if (!drive)
    return {grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(request.pd_id()) + " not found"};
  // Touched only once the drive is found, so a refusal leaves the reply as it came.
  dvapi::PhysicalDriveDetailInfo& detail = *reply.mutable_physical_drive_detail();
  const PdRecordContext context =
      pd_record_context(*drive, inventory_.hotspares(), inventory_.groups(), platform_.ipc_page);
  fill_pd_record(*drive, context, detail);
  // Only the answer for a single drive carries the health log; the list leaves it out.
  fill_smart_log(drive->smart(), *detail.mutable_smart_log());
  return grpc::Status::OK;
}

grpc::Status DravoService::PhysicalDriveList(const dvapi::PhysicalDriveListRequest& request,
                                             dvapi::PhysicalDriveListReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  // Checked only when the request goes by group: without it, an unknown id would be answered with
  // OK and an empty list.
  if (!request.all() && !request.free() && !inventory_.groups().count(request.dg_id()))
    return {grpc::StatusCode::NOT_FOUND, "DG" + std::to_string(request.dg_id()) + " not found"};
  for (const auto& [guid, drive] : inventory_.drives()) {
    const bool listed = request.all() || (request.free() && drive->dg_id() < 0) ||
                        drive->dg_id() == request.dg_id();
    if (!listed) continue;
    const PdRecordContext context =
        pd_record_context(*drive, inventory_.hotspares(), inventory_.groups(), platform_.ipc_page);
    fill_pd_record(*drive, context, *reply.add_physical_drives());
  }
  return grpc::Status::OK;
}

grpc::Status DravoService::PhysicalDriveListID(const dvapi::PhysicalDriveListIDRequest&,
                                               dvapi::PhysicalDriveListIDReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  // In the order of the map, which is keyed by GUID, so the ids need not ascend.
  for (const auto& [guid, drive] : inventory_.drives()) reply.add_pd_ids(drive->pd_id());
  return grpc::Status::OK;
}
