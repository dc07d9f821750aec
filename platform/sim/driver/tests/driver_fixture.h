// A machine with the storage driver under a fresh root, a handle on the
// driver's interface, and requests framed by hand byte by byte (the layout of
// the DriverRequest frame and the records, independent of the server's code).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/device_events.h"
#include "platform/sim/driver/command_codes.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/machine/nvme_io.h"
#include "platform/sim/mmio.h"
#include "platform/sim/testing/fresh_root.h"
#include "platform/win32_files.h"

namespace sim::driver_test {

using namespace sim::driver;

// Two NVMe controllers under the storage driver (nodes 0 and 1), one under the
// operating system's driver, a SCSI disk for a block drive.
inline constexpr const char* kDriverMachine = R"(
nvme:
  defaults: {size: 256MiB, io_queues: 8, queue_entries: 1024, mdts_pages: 64, owner: dravo}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "DRV0", model: "Sim SSD", nqn: "nqn.test:drv0"}
    - {id: nvme1, pci: "0000:23:00.0", slot: 2, serial: "DRV1", nqn: "nqn.test:drv1", numa_node: 1}
    - {id: nvme2, pci: "0000:25:00.0", slot: 3, serial: "DRV2", nqn: "nqn.test:drv2", owner: inbox}
disks:
  - {id: boot, bus: sata, product: "Boot Disk", size: 128MiB, wwid: "naa.50014ee0d5a1b001"}
  - {id: scsi0, product: "Data Disk", size: 256MiB, wwid: "naa.5000c500a0b1c201"}
)";

// The device interface path that SetUp opens the driver by. The GUID is the storage port interface
// class.
inline constexpr const char16_t kInterfacePath[] =
    u"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";

// Little-endian record bytes.
struct Bytes {
  std::vector<std::uint8_t> b;
  // Setters neither grow the buffer nor check bounds, so the size given here has to be the whole
  // record. Fields left unset stay zero.
  explicit Bytes(std::size_t n = 0) : b(n, 0) {}
  // Returns the record itself so that calls chain.
  Bytes& u8(std::size_t at, std::uint8_t v) { return b[at] = v, *this; }
  // Low byte first: 0x1234 is stored as 34 12.
  Bytes& u16(std::size_t at, std::uint16_t v) { return u8(at, v & 0xFF).u8(at + 1, v >> 8); }
  Bytes& u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  Bytes& u64(std::size_t at, std::uint64_t v) {
    return u32(at, static_cast<std::uint32_t>(v)).u32(at + 4, v >> 32);
  }
  Bytes& text(std::size_t at, const std::string& t) {
    // Copies no terminator; the zeros or blanks already in the record end the text.
    std::memcpy(b.data() + at, t.data(), t.size());
    return *this;
  }
};

inline std::uint32_t get32(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  // Built byte by byte, so the pointer needs no alignment. The top byte is widened first, as
  // shifting it by 24 in a signed int could overflow.
  return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
}
inline std::uint64_t get64(const void* p) {
  return get32(p) | std::uint64_t{get32(static_cast<const std::uint8_t*>(p) + 4)} << 32;
}

template <class T = std::uint8_t>
T* host(std::uint64_t phys, std::uint64_t length = 4096) {
  // The length has to cover everything reached through the pointer, so callers with rings pass the
  // ring's size.
  return static_cast<T*>(PhysicalMemory::instance().to_host(phys, length));
}

// The next queued event of one kind, passing over the others.
inline std::optional<DeviceEvent> next_event(DeviceEvent::Kind kind) {
  // Does not wait, and drops the events it passes over, so a test has to ask for kinds in the
  // order they were raised.
  while (auto event = next_device_event(std::chrono::milliseconds(0)))
    if (event->kind == kind) return event;
  return std::nullopt;
}

inline std::vector<std::uint8_t> frame(std::uint32_t command, const std::vector<std::uint8_t>& payload) {
  // Total size, command and payload length, 4 bytes each, then the payload at byte 12. The 16
  // extra bytes leave 4 zeros at the end: a 4-byte payload makes a frame of 20.
  Bytes f(payload.size() + 16);
  f.u32(0, static_cast<std::uint32_t>(payload.size() + 16))
      .u32(4, command)
      .u32(8, static_cast<std::uint32_t>(payload.size()));
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!payload.empty()) std::memcpy(f.b.data() + 12, payload.data(), payload.size());
  return f.b;
}

// DgCreateRequest: members are (slot, state) pairs.
inline Bytes dg_create(std::uint32_t dg, std::uint64_t blocks, std::uint32_t mode,
                       const std::vector<std::pair<std::uint16_t, std::uint16_t>>& members) {
  Bytes r(160);
  // Byte 16 is derived from the mode (4 gives 1, 5 gives 2, others 0) and byte 17 holds the member
  // count.
  r.u32(0, dg)
      .u64(8, blocks)
      .u8(16, mode == 4   ? 1
              : mode == 5 ? 2
                          : 0)
      .u8(17, static_cast<std::uint8_t>(members.size()));
  r.u32(20, 1).u32(24, mode);
  // Slot in the high half, state in the low: {0xFFFF, 1} becomes 0xFFFF0001. From byte 28 the
  // record has room for 33 members.
  for (std::size_t i = 0; i < members.size(); ++i)
    r.u32(28 + 4 * i, std::uint32_t{members[i].first} << 16 | members[i].second);
  return r;
}

// VdCreateRequest with space-padded texts.
inline Bytes vd_create(std::uint32_t dg, std::uint32_t vd, std::uint64_t offset, std::uint64_t blocks,
                       const std::string& nqn, std::uint32_t transfer_limit = 512) {
  Bytes r(392);
  r.u64(0, offset).u64(8, blocks).u32(16, dg).u32(20, vd).u32(24, 1).u32(28, transfer_limit);
  r.text(68, nqn);
  // Blanks for the three adjoining texts of 40, 20 and 8 bytes, laid down before the texts so that
  // they pad them.
  std::memset(r.b.data() + 291, ' ', 68);
  r.text(291, "Dravo Virtual Drive").text(331, "00000000DEADBEEF").text(351, "1.0");
  for (int i = 0; i < 8; ++i) r.u8(375 + i, static_cast<std::uint8_t>(0xA0 + i));
  r.u8(383, 7).u8(384, 1).u8(386, 1);
  return r;
}

// An NVMe I/O command of namespace 1.
inline nvme::Command io_command(std::uint8_t opcode, std::uint64_t slba, std::uint32_t blocks,
                                std::uint64_t prp1) {
  // Zeroed, so prp2 is 0 and the transfer has to fit in the page at prp1.
  nvme::Command c{};
  c.opcode = opcode;
  c.nsid = 1;
  c.cid = 9;
  c.prp1 = prp1;
  c.cdw10 = static_cast<std::uint32_t>(slba);
  c.cdw11 = static_cast<std::uint32_t>(slba >> 32);
  // The block count is zero-based in NVMe: 8 blocks are sent as 7. A count of 0 would wrap.
  c.cdw12 = blocks - 1;
  return c;
}

// The GPU module's side of queue q of PD slot `slot`: the command into the
// slot's ring at `index`, the tail into the doorbells (the controller's, or
// the slot's page with stride 4), the completion found by its phase tag.
// 0xFFFF when none came within `wait`.
inline std::uint16_t run_on_pd_queue(const std::vector<std::uint64_t>& table, std::uint32_t slot, int q,
                                     std::uint32_t index, volatile std::uint8_t* doorbells,
                                     std::uint32_t stride, nvme::Command command,
                                     std::chrono::milliseconds wait = std::chrono::seconds(2)) {
  // The ring holds 512 commands of 64 bytes. The command has to be in place before the doorbell is
  // rung.
  host<nvme::Command>(table[1025 + 65 * slot + q - 1], 32768)[index] = command;
  auto* cq = host<nvme::Completion>(table[3105 + 65 * slot + q - 1], 8192);
  // Tail and head doorbells alternate: with stride 4, queue 7 has its tail at byte 56 and its head
  // at 60. index + 1 is written without wrapping.
  mmio_write32(doorbells + 2 * q * stride, index + 1);
  for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    // Expects phase tag 1, the first pass through a zeroed ring. The atomic load pairs with a
    // writer on another thread.
    if (std::atomic_ref<std::uint16_t>(cq[index].status).load() & 1) {
      // Moves the head doorbell to tell the other side that the completion was taken.
      mmio_write32(doorbells + (2 * q + 1) * stride, index + 1);
      return nvme::completion_status(cq[index].status);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return 0xFFFF;
}

// Returning by value copies the record before the temporary behind the setter's reference is gone.
inline Bytes u32_payload(std::uint32_t v) { return Bytes(4).u32(0, v); }
inline Bytes u32_pair(std::uint32_t a, std::uint32_t b) { return Bytes(8).u32(0, a).u32(4, b); }

class DriverTest : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    std::string error;
    // The machine goes under the fresh root, so this follows the base SetUp, and the driver and
    // handle come after it. The text comes from a virtual call, which lets a derived fixture bring
    // its own machine.
    ASSERT_EQ(Machine::reset(machine_text(), &error), 0) << error;
    driver_ = storage_driver();
    ASSERT_TRUE(driver_);
    handle_ = plat::CreateFileW(kInterfacePath, plat::GENERIC_READ | plat::GENERIC_WRITE,
                                plat::FILE_SHARE_READ | plat::FILE_SHARE_WRITE, nullptr, plat::OPEN_EXISTING,
                                0, nullptr);
    ASSERT_NE(handle_, plat::INVALID_HANDLE_VALUE);
    // Discards the events raised while the machine was set up, so that tests see those they cause.
    while (next_device_event(std::chrono::milliseconds(0))) {
    }
  }
  void TearDown() override {
    // Also runs when SetUp stopped early, in which case there is no handle to close.
    if (handle_ != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(handle_);
  }
  virtual const char* machine_text() const { return kDriverMachine; }
  Machine& machine() { return Machine::get(); }

  // Sends a hand-built frame; ERROR_SUCCESS or the Win32 error.
  plat::DWORD send_frame(const std::vector<std::uint8_t>& f, void* reply = nullptr,
                         plat::DWORD reply_size = 0, plat::DWORD* bytes = nullptr) {
    plat::DWORD got = 0;
    // DeviceIoControl takes a non-const input buffer, so the caller's frame is copied.
    std::vector<std::uint8_t> copy = f;
    if (plat::DeviceIoControl(handle_, kProcessServiceIrp, copy.data(), static_cast<plat::DWORD>(copy.size()),
                              reply, reply_size, &got, nullptr)) {
      // Set on success alone; after an error the caller's count keeps its old value.
      if (bytes) *bytes = got;
      return plat::ERROR_SUCCESS;
    }
    return plat::GetLastError();
  }
  plat::DWORD send(std::uint32_t command, const Bytes& payload = Bytes(), void* reply = nullptr,
                   plat::DWORD reply_size = 0, plat::DWORD* bytes = nullptr) {
    return send_frame(frame(command, payload.b), reply, reply_size, bytes);
  }

  // IOCTL_PCI_NVME_QUERY for an NQN; the 384-byte reply.
  plat::DWORD query(const std::string& nqn, std::vector<std::uint8_t>* reply) {
    Bytes info(384);
    info.text(76, nqn);
    // Sized and zeroed first, so slot_of can read the reply even when the query failed.
    reply->assign(384, 0);
    return send(kPciNvmeQuery, info, reply->data(), 384);
  }
  std::uint32_t slot_of(const std::string& nqn) {
    std::vector<std::uint8_t> reply;
    // A failure is reported but does not stop the test, which then goes on with whatever slot the
    // reply holds.
    EXPECT_EQ(query(nqn, &reply), plat::ERROR_SUCCESS);
    return get32(&reply[24]);
  }
  // Returns 5480 physical addresses. As used here, group rings start at entries 1 (submission) and
  // 513 (completion), 128 queues to a group; PD slot rings at 1025 and 3105, 65 entries to a slot;
  // doorbell pages at 5185, 32 for slots and then the groups.
  std::vector<std::uint64_t> prealloc_table() {
    std::vector<std::uint8_t> t(43840);
    EXPECT_EQ(send(kPreallocMemGet, Bytes(), t.data(), 43840), plat::ERROR_SUCCESS);
    std::vector<std::uint64_t> out(5480);
    for (int i = 0; i < 5480; ++i) out[i] = get64(&t[8 * i]);
    return out;
  }
  std::shared_ptr<StorageDriver> driver_;
  plat::HANDLE handle_ = plat::INVALID_HANDLE_VALUE;
};

// Plays the GPU module on a drive group's CPU queues: takes the driver's
// commands and completes them against an array of 4 KiB blocks. `status`
// decides each command's completion status; `seen` gets every command.
class FakeGroupController {
 public:
  FakeGroupController(std::vector<std::uint64_t> table, int dg, std::uint64_t blocks)
      : table_(std::move(table)), dg_(dg), data_(blocks * 4096, 0), thread_([this] { run(); }) {}
  ~FakeGroupController() {
    // The loop looks at the flag once per round, and the join must come before the members it uses
    // are destroyed.
    stop_ = true;
    thread_.join();
  }
  // A copy, taken under the lock the controller's thread writes the blocks
  // under: a test that learns of a write only from another process (a tool
  // that exits) has no other ordering with it.
  std::vector<std::uint8_t> data() {
    AnnotatedLock lock(mutex_);
    return data_;
  }
  std::vector<nvme::Command> seen() {
    AnnotatedLock lock(mutex_);
    return seen_;
  }

 private:
  std::uint8_t* page() { return host(table_[5185 + 32 + dg_]); }
  void run() {
    // 129 entries so that queue numbers 1 to 128 index directly; entry 0 is unused.
    std::vector<std::uint32_t> head(129, 0), tail(129, 0);
    // Starts at true because the rings begin zeroed: a tag of 1 marks a new completion on the
    // first pass.
    std::vector<bool> phase(129, true);
    while (!stop_) {
      for (int q = 1; q <= 128; ++q) {
        // 1024 commands of 64 bytes; the completion ring is 1024 entries of 16.
        auto* sq = host<nvme::Command>(table_[1 + 128 * dg_ + q - 1], 65536);
        auto* cq = host<nvme::Completion>(table_[513 + 128 * dg_ + q - 1], 16384);
        // The tail doorbell of queue q is at byte 8 * q of the group's page, which the driver
        // writes from another thread.
        const std::uint32_t sq_tail =
            std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(page() + 8 * q)).load();
        // A tail of 1024 or more is no ring index and head would never meet it, so such a queue is
        // passed over.
        while (head[q] != sq_tail && sq_tail < 1024) {
          const nvme::Command c = sq[head[q]];
          head[q] = (head[q] + 1) % 1024;
          {
            // Held for the push alone, since execute takes the same lock.
            AnnotatedLock lock(mutex_);
            seen_.push_back(c);
          }
          nvme::Completion& e = cq[tail[q]];
          e.result = 0;
          e.sq_head = static_cast<std::uint16_t>(head[q]);
          e.sq_id = static_cast<std::uint16_t>(q);
          e.cid = c.cid;
          const std::uint16_t status = execute(c);
          // Stored last: the phase tag in bit 0 publishes the entry, so the other fields and the
          // data must be complete by then.
          std::atomic_ref<std::uint16_t>(e.status).store(static_cast<std::uint16_t>(status << 1 | phase[q]));
          // The tag flips at each wrap, so entries from the previous pass do not look new.
          if (++tail[q] == 1024) tail[q] = 0, phase[q] = !phase[q];
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::uint16_t execute(const nvme::Command& c) {
    // Other commands, a flush among them, complete with success and touch no data.
    if (c.opcode != nvme::kIoRead && c.opcode != nvme::kIoWrite) return nvme::kSuccess;
    const std::uint64_t slba = c.cdw10 | std::uint64_t{c.cdw11} << 32;
    // The low 16 bits hold the count less one, so 0 means one block.
    const std::uint64_t count = (c.cdw12 & 0xFFFF) + 1;
    AnnotatedLock lock(mutex_);
    // Checked before any copy. With 4096 blocks, block 4095 with a count of 1 still fits.
    if ((slba + count) * 4096 > data_.size()) return nvme::kLbaOutOfRange;
    std::vector<iovec> segments;
    // Turns the PRPs into host memory pieces; a nonzero status goes back as the command's own.
    if (const std::uint16_t s = nvme::map_prps(c.prp1, c.prp2, count * 4096, segments)) return s;
    std::uint8_t* at = data_.data() + slba * 4096;
    for (const iovec& v : segments) {
      if (c.opcode == nvme::kIoWrite)
        std::memcpy(at, v.iov_base, v.iov_len);
      else
        std::memcpy(v.iov_base, at, v.iov_len);
      // The pieces may be scattered in memory, but they follow one another on the drive.
      at += v.iov_len;
    }
    return nvme::kSuccess;
  }

  const std::vector<std::uint64_t> table_;
  const int dg_;
  AnnotatedMutex mutex_;
  std::vector<std::uint8_t> data_ DRAVO_GUARDED_BY(mutex_);
  std::vector<nvme::Command> seen_ DRAVO_GUARDED_BY(mutex_);
  std::atomic<bool> stop_{false};
  // Declared last, so the thread starts after every member that run() uses has been constructed.
  std::thread thread_;
};

}  // namespace sim::driver_test
