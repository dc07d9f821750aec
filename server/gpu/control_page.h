// What the kernels write into the control page: failures of members, DMA error
// counts, heartbeats and the fatal-error flag with its printf record.
#pragma once

#include <cstdint>

#include "server/gpu/abi/drive_instance_state.h"
#include "server/gpu/module_state.h"
#include "server/gpu/warp_ops.h"

inline constexpr std::uint16_t kPrintfRecordMarker = 0xC811;
inline constexpr std::uint32_t kPrintfRecordBytes = 256;

DRAVO_DEVICE inline IPCPage* control_page() { return dv_ptr<IPCPage>(ipc_page_gpu); }

// The host wants another configuration, asked for a stop, or a fatal error happened.
DRAVO_DEVICE inline bool kernels_must_leave() {
  IPCPage* page = control_page();
  return dv_load_volatile(&page->wanted_version) != dv_load_volatile(&page->running_version) ||
         dv_load_volatile(&page->gpu_halted) != 0 || dv_load_volatile(&page->gpu_error) != 0;
}

DRAVO_DEVICE inline void count_dma_error(int instance) {
  dv_atomic_add<DvScope::System>(&control_page()->dma_error_counts[instance], 1);
}

// Tells the host once per launch and instance that the drive failed (3) or went missing (6).
DRAVO_DEVICE inline void report_member_failure(int instance, std::int32_t state) {
  const std::uint32_t bit = 1u << instance;
  if (dv_atomic_or(&reported_instances, bit) & bit) return;
  store_volatile(&control_page()->pd_slot_state[instance], state);
  dv_fence_system();
}

DRAVO_DEVICE inline void beat_heart(std::int32_t* slot, WarpRun& run, std::uint64_t now) {
  if (now - run.heartbeat_ns < kHeartbeatNs && run.heartbeat_ns != 0) return;
  run.heartbeat_ns = now;
  store_volatile(slot, std::int32_t{0});
}

// One record of the host's printf ring: marker, format offset (from byte 8),
// block and warp, 64-bit argument slots (size 8, value 8 bytes on), then the text.
DRAVO_DEVICE inline void write_printf_record(const char* format, std::int64_t arg0,
                                             std::int64_t arg1, unsigned block, unsigned warp) {
  const std::uint64_t buffer = dv_load_volatile(&globalPrintfBuffer);
  const std::uint32_t length = dv_load_volatile(&printfBufferLength);
  if (buffer == 0 || length < kPrintfRecordBytes) return;
  const std::uint64_t position = dv_atomic_add(&printfBufferPtr, std::uint64_t{kPrintfRecordBytes});
  const std::uint64_t offset = (position - buffer) % length;
  if (offset + kPrintfRecordBytes > length) return;
  auto* record = dv_ptr<std::uint8_t>(buffer + offset);
  const std::int64_t args[2] = {arg0, arg1};
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* slot = record + 8 + 16 * i;
    const std::uint32_t size = 8;
    for (int b = 0; b < 4; ++b) slot[b] = static_cast<std::uint8_t>(size >> (8 * b));
    for (int b = 0; b < 8; ++b) slot[8 + b] = static_cast<std::uint8_t>(args[i] >> (8 * b));
  }
  const std::uint32_t text = 8 + 32;
  std::uint32_t n = 0;
  for (; format[n] != '\0' && text + n < kPrintfRecordBytes - 1; ++n) record[text + n] = format[n];
  record[text + n] = 0;
  const std::uint16_t header[4] = {0, static_cast<std::uint16_t>(text - 8),
                                   static_cast<std::uint16_t>(block),
                                   static_cast<std::uint16_t>(warp)};
  for (int h = 1; h < 4; ++h) {
    record[2 * h] = static_cast<std::uint8_t>(header[h]);
    record[2 * h + 1] = static_cast<std::uint8_t>(header[h] >> 8);
  }
  dv_fence_system();  // the marker last: the host never parses half a record
  record[0] = static_cast<std::uint8_t>(kPrintfRecordMarker);
  record[1] = static_cast<std::uint8_t>(kPrintfRecordMarker >> 8);
  dv_fence_system();
}

// The GPU error of a row job whose parity step found more members lost than
// the parity covers (no plan lets one through: an internal fault).
inline constexpr std::int32_t kGpuErrorRowBeyondParity = 0x100;

// A fatal internal error: the record names it, the flag makes every warp leave.
DRAVO_DEVICE inline void raise_gpu_error(std::int32_t code, const char* format, std::int64_t arg,
                                         unsigned block, unsigned warp) {
  if (dv_atomic_cas<DvScope::System>(&control_page()->gpu_error, 0, code) != 0) return;
  write_printf_record(format, code, arg, block, warp);
}
