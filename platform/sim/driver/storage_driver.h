// sim::StorageDriver: the storage driver stand-in of the simulated machine.
//
// The device object behind the driver's storage-port interface ("Dravo Virtual
// NVMe Controller"): plat::DeviceIoControl(IOCTL_MINIPORT_PROCESS_SERVICE_IRP)
// hands it a DriverRequest frame; it checks the frame, decodes the command's
// record byte by byte and answers at once or, for delayed and held commands,
// with ERROR_IO_PENDING and a completion later. It keeps the DMA pools and the
// preallocated buffers, the PD slot table (NVMe, block and test drives), the
// NVMe controllers it holds, doorbell forwarding, the drives it serves itself,
// the drive groups with their CPU queues, the started virtual drives (disks of
// the machine), its events and its counters. Its inner choices are written
// down in platform/sim/README.md ("Storage driver").
//
// One per machine, built with it (Machine::build) when the machine file has
// the driver; tests reach it through sim::storage_driver():
//
//   auto driver = sim::storage_driver();
//   driver->knobs().failures().fail_nth("IOCTL_DG_CREATE", 1, plat::ERROR_GEN_FAILURE);
//   driver->hold("IOCTL_VD_CREATE");        // ... a test thread sends it ...
//   driver->release("IOCTL_VD_CREATE");
//
// The first open of its interface in a process (the server's) starts the
// driver's events and the machine's control socket (platform/sim/control/).
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/deferred_commands.h"
#include "platform/sim/driver/dma_memory.h"
#include "platform/sim/driver/doorbell_forwarder.h"
#include "platform/sim/driver/drive_group.h"
#include "platform/sim/driver/driver_counters.h"
#include "platform/sim/driver/driver_events.h"
#include "platform/sim/driver/driver_frame.h"
#include "platform/sim/driver/driver_knobs.h"
#include "platform/sim/driver/emulated_drives.h"
#include "platform/sim/driver/nvme_host.h"
#include "platform/sim/driver/page_pool.h"
#include "platform/sim/driver/pd_page_doorbells.h"
#include "platform/sim/driver/virtual_drive.h"
#include "platform/sim/machine/device_object.h"
#include "platform/sim/machine/shared_changes.h"

namespace sim {

class Disk;
class Machine;

// What the driver holds, for tests and `dravo-sim list`.
struct DriverState {
  struct Slot {
    int slot = 0;
    std::string kind;  // "nvme", "block" or "test"
    std::string name;  // the NQN, the disk's id, or the test drive's image
    std::int32_t dg_id = -1;
    bool forwarding = false;
  };
  struct Group {
    std::uint32_t dg_id = 0;
    std::uint32_t raid_mode = 0;
    std::uint32_t state_code = 0;
    std::uint64_t size_blocks = 0;
    bool read_only = false;
    std::vector<driver::MemberEntry> members;
    std::uint32_t cpu_queues = 0;
  };
  struct Vd {
    std::uint32_t dg_id = 0;
    std::uint32_t vd_id = 0;
    std::string nqn;
    std::uint64_t offset_blocks = 0;
    std::uint64_t size_blocks = 0;
    bool ready = false;
    std::string disk_id;
  };
  bool memory = false;  // pools and buffers allocated
  std::vector<Slot> slots;
  std::vector<Group> groups;
  std::vector<Vd> vds;
  std::set<std::string> forcekmem;
};

// One request as it reached the driver.
struct RecordedCommand {
  std::uint32_t code = 0;
  std::uint32_t frame_length = 0;
  std::vector<std::uint8_t> payload;  // at most the first 1024 bytes
  std::uint32_t reply_length = 0;
};

// One internal I/O of an NVMe drive as it ran, kept while recording: a write
// with the bytes it overwrote and those it wrote.
struct DriveIo {
  std::uint32_t type = 0;  // driver::InternalIoRecord::kRead, kWrite or kFlush
  std::uint64_t offset = 0;
  std::string old_bytes;  // a write's
  std::string new_bytes;
};

class StorageDriver final : public DeviceObject, public std::enable_shared_from_this<StorageDriver> {
 public:
  static std::shared_ptr<StorageDriver> create(const std::shared_ptr<Machine>& machine);
  ~StorageDriver() override;

  // DeviceObject.
  plat::DWORD open(plat::DWORD access) override;
  IoResult ioctl(const IoctlRequest& request, const std::shared_ptr<PendingIo>& pending) override;

  driver::DriverKnobs& knobs() { return knobs_; }
  // Commands of that name wait, answered as pending, until released.
  void hold(std::string command) { deferred_.hold(std::move(command)); }
  // An internal I/O on one drive ("<name> <controller>") waits from its n-th arrival on.
  void hold_from(std::string command, unsigned nth) { deferred_.hold_from(std::move(command), nth); }
  void release(std::string_view command) { deferred_.release(command); }
  std::size_t held(std::string_view command) const { return deferred_.held(command); }
  // The uses of a command that ran so far, by name or, for an internal I/O,
  // by "<name> <controller>" on that drive.
  std::uint64_t uses(std::string_view call) const;

  DriverState state() const;
  // The latest requests (up to 1024), oldest first.
  std::vector<RecordedCommand> commands() const;
  // While on, every internal I/O that runs on an NVMe drive is kept, by
  // controller id in its drive's order: a test can put each drive back to its
  // state after any of them (turning it on drops what was kept).
  void record_internal_io(bool on);
  std::map<std::string, std::vector<DriveIo>> recorded_internal_io() const;
  // A started virtual drive, or null.
  std::shared_ptr<driver::VirtualDrive> virtual_drive(std::uint32_t dg_id, std::uint32_t vd_id) const;

 private:
  struct PdSlot {
    enum class Kind { Free, Nvme, Block, Test } kind = Kind::Free;
    std::string nqn;                         // NVMe
    std::string controller_id;               // NVMe
    std::shared_ptr<driver::NvmeHost> host;  // NVMe
    std::shared_ptr<Disk> disk;              // block
    std::string image;                       // test: the image file
    std::int32_t dg_id = -1;
  };

  explicit StorageDriver(const std::shared_ptr<Machine>& machine);
  IoResult execute(const driver::DriverFrame& frame, const IoctlRequest& request);
  std::string call_on_drive(std::string_view name, const driver::DriverFrame& frame) const;
  IoResult run(const driver::DriverFrame& frame, const IoctlRequest& request, std::string_view name,
               const std::string& drive_call);
  void record(const driver::DriverFrame& frame, const IoctlRequest& request);
  void record_drive_io(std::uint32_t slot, driver::NvmeHost& host, const driver::InternalIoRecord& io);
  void controller_changed(const ControllerChange& change);
  plat::DWORD ensure_memory();

  // Command families (memory_commands.cpp, nvme_commands.cpp, block_commands.cpp,
  // group_commands.cpp, pci_commands.cpp); each answers one command.
  IoResult dma_pool_get(const IoctlRequest& r);
  IoResult prealloc_mem_get(const IoctlRequest& r);
  IoResult mem_map(const driver::DriverFrame& f, const IoctlRequest& r, bool map);
  IoResult nvme_query(const driver::DriverFrame& f, const IoctlRequest& r);
  IoResult nvme_dealloc(const driver::DriverFrame& f);
  IoResult nvme_reset(const driver::DriverFrame& f);
  IoResult nvme_disable(const driver::DriverFrame& f);
  IoResult dblfw_setup(const driver::DriverFrame& f);
  IoResult dblfw_clear(const driver::DriverFrame& f);
  IoResult forcekmem_set(const driver::DriverFrame& f);
  IoResult internal_io(const driver::DriverFrame& f, const IoctlRequest& r);
  IoResult security(const driver::DriverFrame& f, const IoctlRequest& r, bool send);
  IoResult pd_dgid_set(const driver::DriverFrame& f);
  IoResult id_alloc(const IoctlRequest& r);
  IoResult blk_create(const driver::DriverFrame& f, const IoctlRequest& r);
  // IOCTL_ID_FREE (test drives) and IOCTL_BLK_DESTROY (block drives).
  IoResult release_emulated(const driver::DriverFrame& f, PdSlot::Kind kind);
  IoResult blk_reset(const driver::DriverFrame& f);
  IoResult dg_create(const driver::DriverFrame& f);
  IoResult dg_destroy(const driver::DriverFrame& f);
  IoResult dg_reset(const driver::DriverFrame& f);
  IoResult dg_resume(const driver::DriverFrame& f);
  IoResult vd_create(const driver::DriverFrame& f, const IoctlRequest& r);
  IoResult vd_destroy(const driver::DriverFrame& f);
  IoResult vd_resume(const driver::DriverFrame& f);
  IoResult pci_config(const driver::DriverFrame& f, const IoctlRequest& r, bool write);
  IoResult small_reply(const IoctlRequest& r, std::uint32_t command);

  // Helpers of the families.
  int claim_slot(PdSlot::Kind kind) DRAVO_REQUIRES(mutex_);  // -1 when full
  std::shared_ptr<driver::NvmeHost> nvme_host(std::uint32_t slot) const;
  void attach_emulated(int slot, std::shared_ptr<BlockStore> store, std::function<bool()> present);
  // Takes the group's VDs out (their disks leave the machine) and aborts its I/O.
  void drop_group(std::uint32_t dg_id);
  void remove_vd_disks(const std::vector<std::shared_ptr<driver::VirtualDrive>>& vds);

  const std::weak_ptr<Machine> machine_;
  driver::DriverCounters counters_;
  driver::DriverKnobs knobs_;
  driver::DriverEvents events_;
  driver::DoorbellForwarder forwarder_;
  driver::EmulatedDrives emulated_{counters_};
  driver::PdPageDoorbells doorbells_{forwarder_, emulated_};
  driver::DmaMemory dma_;

  mutable AnnotatedMutex mutex_;
  std::unique_ptr<driver::PagePool> pages_ DRAVO_GUARDED_BY(mutex_);  // set once
  std::array<PdSlot, driver::kPdSlots> slots_ DRAVO_GUARDED_BY(mutex_);
  std::array<std::unique_ptr<driver::DriveGroup>, driver::kDgSlots> groups_ DRAVO_GUARDED_BY(mutex_);
  std::set<std::string> held_controllers_ DRAVO_GUARDED_BY(mutex_);  // ids
  std::set<std::string> forcekmem_ DRAVO_GUARDED_BY(mutex_);  // NQNs
  std::deque<RecordedCommand> commands_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::string, std::uint64_t, std::less<>> uses_ DRAVO_GUARDED_BY(mutex_);
  bool recording_io_ DRAVO_GUARDED_BY(mutex_) = false;
  std::map<std::string, std::vector<DriveIo>> drive_io_ DRAVO_GUARDED_BY(mutex_);

  driver::DeferredCommands deferred_;  // last: its commands run on everything above
};

// The storage driver of the process's machine, or null when it has none.
std::shared_ptr<StorageDriver> storage_driver();

}  // namespace sim
