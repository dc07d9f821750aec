// A started virtual drive: a block range of its drive group that the driver
// exports as a disk of the machine. Its I/O becomes NVMe commands on the
// group's CPU queue of the calling CPU, the way the operating system's I/O
// would: SLBA and NLB count 4 KiB group blocks (the drive's block plus its
// block offset), the data in pages of the driver's DMA pool (PRP1, PRP2 or a
// PRP list), at most 256 blocks and at most the transfer limit a command. A
// transfer completes when the GPU module posts the completion; without one it
// fails with ERROR_TIMEOUT after the driver's I/O time-out. Thread-safe.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sim/driver/drive_group.h"
#include "platform/sim/driver/driver_events.h"
#include "platform/sim/driver/driver_knobs.h"
#include "platform/sim/driver/driver_records.h"
#include "platform/sim/driver/page_pool.h"
#include "platform/win32_types.h"

namespace sim::driver {

class VirtualDrive {
 public:
  static constexpr std::uint32_t kBlock = 4096;

  VirtualDrive(VdCreateRecord record, std::shared_ptr<GroupQueues> queues, PagePool& pages,
               const DriverKnobs& knobs, const DriverEvents& events);

  const VdCreateRecord& record() const { return record_; }
  std::uint64_t bytes() const { return record_.size_blocks * kBlock; }
  // Blocks of one command: the transfer limit (KiB) in blocks, at most 256.
  std::uint32_t max_blocks() const;

  void set_ready(bool ready) { ready_.store(ready); }
  bool ready() const { return ready_.load(); }
  // The drive was destroyed: its I/O fails with ERROR_DEVICE_NOT_CONNECTED.
  void disconnect() { connected_.store(false); }

  // Whole blocks of the drive, byte offsets.
  plat::DWORD transfer(bool write, std::uint64_t offset, const iovec* iov, int count);
  plat::DWORD flush();
  // Deallocates the whole blocks inside [offset, offset + length).
  plat::DWORD deallocate(std::uint64_t offset, std::uint64_t length);
  // Bytes of the write commands completed so far: a test sees a write under way.
  std::uint64_t bytes_written() const { return bytes_written_.load(); }

 private:
  plat::DWORD run(nvme::Command command, std::unique_ptr<TransferBuffer> buffer,
                  std::unique_ptr<TransferBuffer>* back = nullptr);
  void note_activity();

  const VdCreateRecord record_;
  const std::shared_ptr<GroupQueues> queues_;
  PagePool& pages_;
  const DriverKnobs& knobs_;
  const DriverEvents& events_;
  std::atomic<bool> ready_;
  std::atomic<bool> connected_{true};
  std::atomic<std::int64_t> last_activity_{0};  // steady-clock milliseconds
  std::atomic<std::uint64_t> bytes_written_{0};
};

}  // namespace sim::driver
