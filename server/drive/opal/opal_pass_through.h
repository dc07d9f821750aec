// The Windows ATA and SCSI pass-through-direct records of the alternative
// security transports (TRUSTED SEND/RECEIVE, SECURITY PROTOCOL OUT/IN), laid
// out as on 64-bit Windows.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t IOCTL_ATA_PASS_THROUGH_DIRECT = 0x4D030;
inline constexpr std::uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;

inline constexpr std::uint16_t kAtaFlagsDrdyRequired = 0x01;
inline constexpr std::uint16_t kAtaFlagsDataIn = 0x02;
inline constexpr std::uint16_t kAtaFlagsDataOut = 0x04;
inline constexpr std::uint8_t kScsiDataOut = 0;
inline constexpr std::uint8_t kScsiDataIn = 1;

struct AtaPassThroughDirect {
  std::uint16_t length;  // of this record
  std::uint16_t ata_flags;
  std::uint8_t path_id;
  std::uint8_t target_id;
  std::uint8_t lun;
  std::uint8_t reserved_uchar;
  std::uint32_t data_transfer_length;
  std::uint32_t timeout_seconds;
  std::uint32_t reserved_ulong;
  void* data_buffer;
  std::uint8_t previous_task_file[8];
  // features, sector count, LBA low, mid, high, device, command, reserved
  std::uint8_t current_task_file[8];
};
static_assert(sizeof(AtaPassThroughDirect) == 48);
static_assert(offsetof(AtaPassThroughDirect, data_buffer) == 24);
static_assert(offsetof(AtaPassThroughDirect, current_task_file) == 40);

struct ScsiPassThroughDirect {
  std::uint16_t length;  // of this part
  std::uint8_t scsi_status;
  std::uint8_t path_id;
  std::uint8_t target_id;
  std::uint8_t lun;
  std::uint8_t cdb_length;
  std::uint8_t sense_info_length;
  std::uint8_t data_in;
  std::uint32_t data_transfer_length;
  std::uint32_t timeout_seconds;
  void* data_buffer;
  std::uint32_t sense_info_offset;
  std::uint8_t cdb[16];
};
static_assert(sizeof(ScsiPassThroughDirect) == 56);
static_assert(offsetof(ScsiPassThroughDirect, data_transfer_length) == 12);
static_assert(offsetof(ScsiPassThroughDirect, cdb) == 36);

// The pass-through record with room for its sense data.
struct ScsiPassThroughDirectWithSense {
  ScsiPassThroughDirect sptd;
  std::uint32_t filler;
  std::uint8_t sense[196];
};
static_assert(sizeof(ScsiPassThroughDirectWithSense) == 256);
static_assert(offsetof(ScsiPassThroughDirectWithSense, sense) == 60);
