#include "server/drive/drive_config_copies.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/base/task_group.h"
#include "server/drive/meta_header.h"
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

std::int32_t write_pd_metadata_job(DravoPhysicalDrive& drive, const std::string& header,
                                   const std::string& record) {
  int rc = drive.WriteMetadataPart(kMetaHeaderPart, header.data(), header.size());
  if (rc < 0) {
    spdlog::error("Failed to write meta header to PD{} ", drive.pd_id());
    return rc;
  }
  rc = drive.WriteMetadataPart(kMetaConfigPart, record.data(), record.size());
  if (rc < 0) {
    spdlog::error("Failed to write config to PD{} ", drive.pd_id());
    return rc;
  }
  spdlog::debug("PD{}: metadata updated successfully", drive.pd_id());
  return rc;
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
