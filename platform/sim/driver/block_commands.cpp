// The drives the driver serves itself: block drives (IOCTL_BLK_CREATE names a
// disk of the machine by its physical device object name) and test drives
// (IOCTL_ID_ALLOC), each on a sparse image of 1 TiB under the root folder
// that lives as long as its id.
#include <cstring>
#include <filesystem>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/driver_records.h"
#include "platform/sim/driver/little_endian.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/sim_root.h"

namespace sim {
namespace {

using namespace driver;
using plat::DWORD;

constexpr std::uint64_t kTestDriveBytes = 1ull << 40;
constexpr std::uint32_t kBlockLbaShift = 9;
constexpr std::uint32_t kBlockQueueDepth = 512;  // queue length value 9

std::filesystem::path test_drive_image(int slot) {
  return root_dir() / "driver" / ("test-drive-" + std::to_string(slot) + ".img");
}

// The disk whose device node has that physical device object name.
std::shared_ptr<Disk> disk_by_pdo_name(Machine& machine, const std::u16string& name) {
  // Goes in two steps: the name finds a disk interface node in the device tree, and that node's
  // interface path finds the Disk. The result is null when either is missing.
  for (const DeviceNode& node : machine.device_tree()) {
    const std::u16string* pdo = node.property(plat::DEVPKEY_Device_PDOName);
    if (!pdo || *pdo != name || node.interface_class != plat::GUID_DEVINTERFACE_DISK) continue;
    for (const auto& d : machine.disks())
      if (d->interface_path() == node.interface_path) return d;
  }
  return nullptr;
}

}  // namespace

// Builds the drive record of a claimed slot and hands it to emulated_. Both callers run
// ensure_memory first, as the queues are looked up in dma_. Test drives pass no `present`, since
// no disk of the machine stands behind them.
void StorageDriver::attach_emulated(int slot, std::shared_ptr<BlockStore> store,
                                    std::function<bool()> present) {
  EmulatedDrives::Drive drive;
  drive.store = std::move(store);
  drive.present = std::move(present);
  drive.lba_shift = kBlockLbaShift;
  drive.queues = kPdQueues;
  drive.depth = kBlockQueueDepth;
  // Queue ids start at 1, as NVMe keeps 0 for the admin queue, so queue q ends up at index q - 1
  // of sq and cq.
  for (int q = 1; q <= kPdQueues; ++q) {
    drive.sq.push_back(dma_.host(dma_.pd_sq(slot, q), kBlockQueueDepth * sizeof(nvme::Command)));
    drive.cq.push_back(dma_.host(dma_.pd_cq(slot, q), kBlockQueueDepth * sizeof(nvme::Completion)));
  }
  emulated_.attach(slot, std::move(drive));
}

// Claims the slot under the lock, so that no other request gets the same one, and does the file
// work outside it. The slot number is the id returned, as 4 little-endian bytes.
IoResult StorageDriver::id_alloc(const IoctlRequest& r) {
  if (!r.out || r.out_size < 4) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
  if (const DWORD e = ensure_memory()) return {e, 0};
  int slot;
  {
    AnnotatedLock lock(mutex_);
    slot = claim_slot(PdSlot::Kind::Test);
    if (slot < 0) return {plat::ERROR_NO_MORE_ITEMS, 0};
    slots_[slot].image = test_drive_image(slot).string();
  }
  // A fresh image for every id: a test drive starts out empty.
  std::error_code ec;
  std::filesystem::remove(test_drive_image(slot), ec);
  auto image = ImageStore::open(test_drive_image(slot), kTestDriveBytes);
  if (!image) {
    AnnotatedLock lock(mutex_);
    // Gives the claimed slot back, or each failed open would use one up.
    slots_[slot] = PdSlot{};
    return {plat::ERROR_NOT_ENOUGH_MEMORY, 0};
  }
  attach_emulated(slot, std::move(image), nullptr);
  le::put32(static_cast<std::uint8_t*>(r.out), static_cast<std::uint32_t>(slot));
  return {plat::ERROR_SUCCESS, 4};
}

// Serves both kinds of drive; the kind has to match, so the id of a test drive cannot release a
// block drive. A test drive's image is deleted with it, while a block drive's store belongs to its
// disk and stays.
IoResult StorageDriver::release_emulated(const DriverFrame& f, PdSlot::Kind kind) {
  std::uint32_t slot = 0;
  if (const DWORD e = decode_u32(f.payload, f.payload_length, &slot)) return {e, 0};
  {
    AnnotatedLock lock(mutex_);
    if (slot >= kPdSlots || slots_[slot].kind != kind) return {plat::ERROR_INVALID_PARAMETER, 0};
  }
  emulated_.detach(static_cast<int>(slot));
  if (kind == PdSlot::Kind::Test) {
    std::error_code ec;
    std::filesystem::remove(test_drive_image(static_cast<int>(slot)), ec);
  }
  // The slot is cleared last, so that it is not claimed for a new drive while the steps above
  // still take the old one apart.
  AnnotatedLock lock(mutex_);
  slots_[slot] = PdSlot{};
  return {plat::ERROR_SUCCESS, 0};
}

// Registers a disk as a block drive and answers with a copy of the request's record, its first
// four bytes replaced by the slot number.
IoResult StorageDriver::blk_create(const DriverFrame& f, const IoctlRequest& r) {
  std::u16string pdo_name;
  std::uint32_t queues = 0;
  if (const DWORD e = decode_blk_create(f.payload, f.payload_length, &pdo_name, &queues)) return {e, 0};
  if (!r.out || r.out_size < kBlkCreateSize) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
  const auto machine = machine_.lock();
  const auto disk = machine ? disk_by_pdo_name(*machine, pdo_name) : nullptr;
  if (!disk) return {plat::ERROR_FILE_NOT_FOUND, 0};
  if (const DWORD e = ensure_memory()) return {e, 0};
  int slot = -1;
  bool fresh = false;
  {
    AnnotatedLock lock(mutex_);
    // A disk registered again keeps its slot.
    for (int i = 0; i < kPdSlots && slot < 0; ++i)
      if (slots_[i].kind == PdSlot::Kind::Block && slots_[i].disk == disk) slot = i;
    if (slot < 0) {
      slot = claim_slot(PdSlot::Kind::Block);
      if (slot < 0) return {plat::ERROR_NO_MORE_ITEMS, 0};
      slots_[slot].disk = disk;
      fresh = true;
    }
  }
  if (fresh) {
    std::weak_ptr<Machine> weak = machine;
    // This pointer shares ownership of the Disk but points at its store, so the store lives as
    // long as the drive uses it. The machine is held weakly: once it is gone, the drive counts as
    // not present.
    attach_emulated(slot, std::shared_ptr<BlockStore>(disk, &disk->store()), [weak, disk] {
      const auto m = weak.lock();
      return m && m->disk_visible(*disk);
    });
  }
  auto* out = static_cast<std::uint8_t*>(r.out);
  // Input and output may be one buffer, and memcpy must not be given overlapping ranges.
  if (out != f.payload) std::memcpy(out, f.payload, kBlkCreateSize);
  le::put32(out, static_cast<std::uint32_t>(slot));
  return {plat::ERROR_SUCCESS, kBlkCreateSize};
}

IoResult StorageDriver::blk_reset(const DriverFrame& f) {
  std::uint32_t dg_id = 0, slot = 0;
  if (const DWORD e = decode_u32_pair(f.payload, f.payload_length, &dg_id, &slot)) return {e, 0};
  {
    AnnotatedLock lock(mutex_);
    if (slot >= kPdSlots || slots_[slot].kind != PdSlot::Kind::Block)
      return {plat::ERROR_INVALID_PARAMETER, 0};
    // Stored signed, so 0xFFFFFFFF becomes -1.
    slots_[slot].dg_id = static_cast<std::int32_t>(dg_id);
  }
  emulated_.restart(static_cast<int>(slot));
  return {plat::ERROR_SUCCESS, 0};
}

}  // namespace sim
