#include "server/drive/drive_config_copies.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/base/task_group.h"
#include "server/drive/meta_copy.h"
#include "drive_format/meta_header.h"
#include "server/drive/physical_drive.h"

namespace {

std::uint64_t seconds_since_1970() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool gets_metadata_copy(const DravoPhysicalDrive& drive) {
  return drive.pd_type() != dvapi::PDT_FAKE && pd_state_has_metadata(drive.state()) &&
         !(drive.flags() & dvapi::PDF_NO_METADATA);
}

// One slot: the record before the header that describes it, so a slot cut
// short keeps a header whose checksum does not match the bytes behind it.
int write_copy_slot(DravoPhysicalDrive& drive, MetaSlot slot, const std::string& header,
                    const std::string& record) {
  if (const int rc = drive.WriteMetadataPart(slot.record_part, record.data(), record.size()); rc < 0) {
    spdlog::error("Failed to write config to PD{} ", drive.pd_id());
    return rc;
  }
  if (const int rc = drive.WriteMetadataPart(slot.header_part, header.data(), header.size()); rc < 0) {
    spdlog::error("Failed to write meta header to PD{} ", drive.pd_id());
    return rc;
  }
  return 0;
}

// The slot's bytes on the medium: a drive with a volatile write cache may
// otherwise lose them, or keep a later write and lose an earlier one, when the
// power goes.
int flush_copy_slot(DravoPhysicalDrive& drive) {
  if (const int rc = drive.FlushWrites(); rc < 0) {
    spdlog::error("Failed to flush config to PD{} ", drive.pd_id());
    return rc;
  }
  return 0;
}

// The second slot whole and flushed before the first is touched: whatever
// stops the writes, even a power cut, one slot holds a whole copy
// (meta_copy.h); the first is flushed too before the save is answered. A
// restricted drive's locator goes first, so that even its first slot is found
// without a record; the slots are written all the same when it fails, for a
// reader with one.
std::int32_t write_pd_metadata_job(DravoPhysicalDrive& drive, const std::string& header,
                                   const std::string& record) {
  const int located = drive.WriteMetaLocator();
  if (located < 0) spdlog::error("Failed to write metadata locator to PD{} ", drive.pd_id());
  for (const MetaSlot slot : {kSecondMetaSlot, kFirstMetaSlot}) {
    if (const int rc = write_copy_slot(drive, slot, header, record); rc < 0) return rc;
    if (const int rc = flush_copy_slot(drive); rc < 0) return rc;
  }
  if (located < 0) return located;
  spdlog::debug("PD{}: metadata updated successfully", drive.pd_id());
  return 0;
}

}  // namespace

std::int32_t DriveConfigCopies::WriteCopies(const dvapi::DravoConfig& config, const std::string& record) {
  const DravoMetaHeader header_record =
      build_meta_header(record, config.uuid_low(), config.uuid_high(), seconds_since_1970());
  const std::string header(reinterpret_cast<const char*>(&header_record), sizeof header_record);

  TaskGroup writes;
  for (const auto& entry : drives_) {
    const auto& drive = entry.second;  // Clang 14 cannot capture a structured binding
    if (!drive || !gets_metadata_copy(*drive)) continue;
    writes.Add([drive, &header, &record] { return write_pd_metadata_job(*drive, header, record); });
  }
  const std::int32_t rc = writes.WaitAll();
  if (rc < 0) spdlog::error("Failed to write config to metadata");
  return rc;
}
