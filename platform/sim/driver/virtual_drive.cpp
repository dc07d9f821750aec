/*
 * Turns byte-addressed disk requests into NVMe commands and runs them one after another on the
 * calling CPU's queue. transfer() moves data between the caller's I/O vector and a new DMA buffer
 * for each command: a write fills the buffer before the command, a read empties it afterwards.
 * flush() and deallocate() send at most one command. All three refuse once the drive is
 * disconnected, and all go through run(), which sets the time-out.
 */
#include "platform/sim/driver/virtual_drive.h"

#include <algorithm>
#include <vector>

namespace sim::driver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxCommandBlocks = 256;

// Walks a caller's I/O vector in step with the drive's blocks.
class IovCursor {
 public:
  IovCursor(const iovec* iov, int count) : iov_(iov), count_(count) {}

  // Copies the next `bytes` between the vector and the buffer (at its start).
  void to_buffer(TransferBuffer& buffer, std::size_t bytes) {
    walk(bytes, [&](std::size_t at, std::uint8_t* p, std::size_t n) { buffer.copy_in(at, p, n); });
  }
  void from_buffer(const TransferBuffer& buffer, std::size_t bytes) {
    walk(bytes, [&](std::size_t at, std::uint8_t* p, std::size_t n) { buffer.copy_out(at, p, n); });
  }

 private:
  template <class Step>
  void walk(std::size_t bytes, Step step) {
    // index_ and offset_ outlive the call, so the next command goes on where this one stopped.
    // With entries of 6144 and 2048 bytes and one-block commands, the first call takes 4096 bytes,
    // the second the remaining 2048 and then the whole second entry.
    for (std::size_t at = 0; at < bytes && index_ < count_;) {
      const iovec& v = iov_[index_];
      const std::size_t n = std::min(bytes - at, v.iov_len - offset_);
      step(at, static_cast<std::uint8_t*>(v.iov_base) + offset_, n);
      at += n;
      offset_ += n;
      // A zero-length entry is passed here too: n is 0 and offset_ already equals its length.
      if (offset_ == v.iov_len) ++index_, offset_ = 0;
    }
  }

  const iovec* iov_;
  int count_;
  int index_ = 0;
  std::size_t offset_ = 0;
};

nvme::Command io_command(std::uint8_t opcode) {
  nvme::Command c{};
  c.opcode = opcode;
  c.nsid = 1;
  return c;
}

}  // namespace

// ready_ reads record_, not the parameter, which has been moved from by then; this needs record_
// declared before ready_.
VirtualDrive::VirtualDrive(VdCreateRecord record, std::shared_ptr<GroupQueues> queues, PagePool& pages,
                           const DriverKnobs& knobs, const DriverEvents& events)
    : record_(std::move(record)),
      queues_(std::move(queues)),
      pages_(pages),
      knobs_(knobs),
      events_(events),
      ready_(record_.dg_ready) {}

std::uint32_t VirtualDrive::max_blocks() const {
  // A limit of 128 KiB gives 32 blocks and 4096 KiB is cut to 256. A limit below 4 KiB still gives
  // 1, without which the loop in transfer() would not advance.
  return std::clamp<std::uint32_t>(record_.transfer_limit / 4, 1, kMaxCommandBlocks);
}

void VirtualDrive::note_activity() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  // Threads that see the same old stamp race on the exchange and the one that wins raises the
  // event, so a busy drive doesn't raise one per request.
  std::int64_t last = last_activity_.load();
  if (now - last >= 1000 && last_activity_.compare_exchange_strong(last, now))
    events_.raise(kIoActivity, record_.nqn);
}

plat::DWORD VirtualDrive::run(nvme::Command command, std::unique_ptr<TransferBuffer> buffer,
                              std::unique_ptr<TransferBuffer>* back) {
  CpuQueue::Outcome out =
      queues_->for_this_cpu().run(command, std::move(buffer), Clock::now() + knobs_.io_timeout());
  // A read needs the buffer back for its data. Without `back`, a returned buffer is destroyed here
  // and its pages go to the pool.
  if (back) *back = std::move(out.buffer);
  return out.error;
}

plat::DWORD VirtualDrive::transfer(bool write, std::uint64_t offset, const iovec* iov, int count) {
  if (!connected_.load()) return plat::ERROR_DEVICE_NOT_CONNECTED;
  std::uint64_t length = 0;
  for (int i = 0; i < count; ++i) length += iov[i].iov_len;
  // The length is compared with the room left after the offset, because offset + length could
  // wrap.
  if (offset % kBlock || length % kBlock || offset > bytes() || length > bytes() - offset)
    return plat::ERROR_INVALID_PARAMETER;
  note_activity();
  IovCursor cursor(iov, count);
  // 300 blocks at a maximum of 256 go as 256 and 44. An error ends the loop, leaving the commands
  // before it done.
  for (std::uint64_t block = offset / kBlock, left = length / kBlock; left > 0;) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, max_blocks()));
    auto buffer = TransferBuffer::take(pages_, std::size_t{n} * kBlock, Clock::now() + knobs_.io_timeout());
    if (!buffer) return plat::ERROR_TIMEOUT;
    if (write) cursor.to_buffer(*buffer, std::size_t{n} * kBlock);
    nvme::Command c = io_command(write ? nvme::kIoWrite : nvme::kIoRead);
    const std::uint64_t slba = record_.offset_blocks + block;
    c.prp1 = buffer->prp1();
    c.prp2 = buffer->prp2();
    c.cdw10 = static_cast<std::uint32_t>(slba);
    c.cdw11 = static_cast<std::uint32_t>(slba >> 32);
    // The block count is zero-based on the wire: one block is sent as 0.
    c.cdw12 = n - 1;
    std::unique_ptr<TransferBuffer> done;
    if (const plat::DWORD error = run(c, std::move(buffer), &done)) return error;
    if (write) bytes_written_ += std::uint64_t{n} * kBlock;
    // Reads from the returned buffer, since run() took ownership of the one that was sent.
    if (!write) cursor.from_buffer(*done, std::size_t{n} * kBlock);
    block += n;
    left -= n;
  }
  return plat::ERROR_SUCCESS;
}

plat::DWORD VirtualDrive::flush() {
  if (!connected_.load()) return plat::ERROR_DEVICE_NOT_CONNECTED;
  return run(io_command(nvme::kIoFlush), nullptr);
}

plat::DWORD VirtualDrive::deallocate(std::uint64_t offset, std::uint64_t length) {
  if (!connected_.load()) return plat::ERROR_DEVICE_NOT_CONNECTED;
  // The end rounds down and the start rounds up, so partly covered blocks are kept: offset 1000
  // and length 10000 give first 1 and end 2, one block.
  const std::uint64_t end = std::min(offset + length, bytes()) / kBlock;
  std::vector<nvme::DsmRange> ranges;
  for (std::uint64_t first = (offset + kBlock - 1) / kBlock; first < end;) {
    // A range's block count has 32 bits, so a longer stretch is split.
    const std::uint64_t n = std::min<std::uint64_t>(end - first, 0xFFFFFFFFu);
    ranges.push_back({0, static_cast<std::uint32_t>(n), record_.offset_blocks + first});
    first += n;
  }
  // A request that covers no whole block succeeds without a command.
  if (ranges.empty()) return plat::ERROR_SUCCESS;
  const std::size_t bytes = ranges.size() * sizeof(nvme::DsmRange);
  auto buffer = TransferBuffer::take(pages_, bytes, Clock::now() + knobs_.io_timeout());
  if (!buffer) return plat::ERROR_TIMEOUT;
  buffer->copy_in(0, ranges.data(), bytes);
  nvme::Command c = io_command(nvme::kIoDatasetManagement);
  c.prp1 = buffer->prp1();
  c.cdw10 = static_cast<std::uint32_t>(ranges.size() - 1);
  c.cdw11 = nvme::kDsmDeallocate;
  return run(c, std::move(buffer));
}

}  // namespace sim::driver
