// The driver's memory commands: DMA pools, the preallocated buffer table, and
// mapping a physical range of the driver's memory (or of the register block of
// a controller it holds) into the calling process.
#include "platform/annotated_mutex.h"
#include "platform/sim/driver/driver_records.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/machine/machine.h"

namespace sim {

using namespace driver;

IoResult StorageDriver::dma_pool_get(const IoctlRequest& r) {
  if (!r.out || r.out_size < kDmaPoolRecordSize) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
  if (const plat::DWORD e = ensure_memory()) return {e, 0};
  encode_dma_pool(dma_.pool_reply(), static_cast<std::uint8_t*>(r.out));
  return {plat::ERROR_SUCCESS, kDmaPoolRecordSize};
}

IoResult StorageDriver::prealloc_mem_get(const IoctlRequest& r) {
  if (!r.out || r.out_size < kPreallocTableSize) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
  if (const plat::DWORD e = ensure_memory()) return {e, 0};
  dma_.write_prealloc_table(static_cast<std::uint8_t*>(r.out));
  return {plat::ERROR_SUCCESS, kPreallocTableSize};
}

IoResult StorageDriver::mem_map(const DriverFrame& f, const IoctlRequest& r, bool map) {
  MemMapRecord record;
  if (const plat::DWORD e = decode_mem_map(f.payload, f.payload_length, &record)) return {e, 0};
  if (record.length == 0) return {plat::ERROR_INVALID_PARAMETER, 0};
  void* host = dma_.host(record.phys, record.length);
  if (!host) {
    // A register block of a controller the driver holds (the doorbell page
    // when doorbells are not forwarded). One mapped before its controller
    // vanished or left the driver is still unmapped: the mapping is the
    // driver's, and the server gives it back after the drive is gone.
    const auto machine = machine_.lock();
    AnnotatedLock lock(mutex_);
    const auto none = std::vector<std::shared_ptr<NvmeController>>();
    for (const auto& c : machine ? machine->controllers() : none) {
      if (map && !held_controllers_.count(c->config().id)) continue;
      if (record.phys >= c->bar0() && record.length <= nvme::kBar0Size &&
          record.phys - c->bar0() <= nvme::kBar0Size - record.length)
        host = const_cast<std::uint8_t*>(c->registers()) + (record.phys - c->bar0());
    }
  }
  if (!host) return {plat::ERROR_INVALID_PARAMETER, 0};
  if (!map) {
    // Only what the driver mapped can be unmapped.
    return {record.vaddr == reinterpret_cast<std::uint64_t>(host) ? plat::ERROR_SUCCESS
                                                                  : plat::ERROR_INVALID_PARAMETER,
            0};
  }
  if (!r.out || r.out_size < 24) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
  record.vaddr = reinterpret_cast<std::uint64_t>(host);
  encode_mem_map(record, static_cast<std::uint8_t*>(r.out));
  return {plat::ERROR_SUCCESS, 24};
}

}  // namespace sim
