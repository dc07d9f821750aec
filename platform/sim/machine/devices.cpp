/*
 * Implements what an open handle reaches on a disk, a controller, a volume or a missing storage
 * driver. A request to a disk or controller passes its fault knobs first, then the presence check,
 * then the handler for its control code. Disks pass codes they do not settle to their controller
 * if they have one, and volumes on a single disk pass theirs to that disk. Requests are answered
 * at once by the code here. State such as visibility, attributes and volume locks is kept by the
 * Machine and asked for on each request, so a handle sees changes made after it was opened.
 */
#include "platform/sim/machine/devices.h"

#include <cstring>
#include <vector>

#include "platform/sim/machine/machine.h"
#include "platform/sim/machine/storage_queries.h"
#include "platform/win32_storage_ioctl.h"

namespace sim {
namespace {

using namespace plat;

template <class T>
IoResult give_record(const T& record, const IoctlRequest& request) {
  // A buffer that is too small gets nothing, not a truncated record.
  if (!request.out || request.out_size < sizeof record) return {ERROR_INSUFFICIENT_BUFFER, 0};
  std::memcpy(request.out, &record, sizeof record);
  return {ERROR_SUCCESS, sizeof record};
}

template <class T>
bool take_record(T& record, const IoctlRequest& request) {
  // Extra input bytes are ignored. Copying the record out means the caller's buffer needs no
  // particular alignment.
  if (!request.in || request.in_size < sizeof record) return false;
  std::memcpy(&record, request.in, sizeof record);
  return true;
}

// The knob of the whole request kind, then the one of the control code.
DWORD ioctl_fault(FaultKnobs& faults, DWORD code) {
  // When the general knob fires, the one named after the control code is not consulted for this
  // request.
  if (const DWORD e = faults.hit("DeviceIoControl")) return e;
  return faults.hit(ioctl_name(code));
}

// Shared by the disk and controller devices, so a protocol query gets the same handling through
// either handle; only the store passed in is chosen by the caller.
IoResult nvme_request(NvmeController& c, BlockStore& store, const IoctlRequest& request) {
  switch (request.code) {
    case IOCTL_STORAGE_QUERY_PROPERTY: {
      const long id = query_property_id(request);
      if (id == StorageAdapterProtocolSpecificProperty || id == StorageDeviceProtocolSpecificProperty)
        return answer_nvme_query(c, request);
      // A known control code with a property not served here, which is told apart from an unknown
      // code below.
      return {ERROR_NOT_SUPPORTED, 0};
    }
    case IOCTL_STORAGE_SET_PROPERTY: return answer_nvme_set_property(c, request);
    case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: return answer_trim(store, request);
    default: return {ERROR_INVALID_FUNCTION, 0};
  }
}

// A raw disk. The shared pointers keep the machine and the disk alive for as long as the handle's
// object exists, even if the disk is no longer visible.
class DiskDevice final : public DeviceObject {
 public:
  DiskDevice(std::shared_ptr<Machine> machine, std::shared_ptr<Disk> disk)
      : machine_(std::move(machine)), disk_(std::move(disk)) {}

  DWORD open(DWORD) override {
    // The knob comes before the visibility test, so an injected error is reported for a hidden
    // disk too.
    if (const DWORD e = disk_->faults().hit("CreateFile")) return e;
    return machine_->disk_visible(*disk_) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }

  IoResult read(std::uint64_t offset, void* buffer, DWORD length) override {
    if (const DWORD e = disk_->faults().hit("ReadFile")) return {e, 0};
    if (const DWORD e = check_transfer(offset, length)) return {e, 0};
    const DWORD e = disk_->store().read(offset, buffer, length);
    // A transfer counts as all or nothing: on an error zero bytes are reported, even if some were
    // moved.
    return {e, e == ERROR_SUCCESS ? length : 0};
  }

  IoResult write(std::uint64_t offset, const void* buffer, DWORD length) override {
    if (const DWORD e = disk_->faults().hit("WriteFile")) return {e, 0};
    if (const DWORD e = check_transfer(offset, length)) return {e, 0};
    // Tested after the range, so a misaligned write to a read-only disk answers
    // ERROR_INVALID_PARAMETER and not ERROR_WRITE_PROTECT.
    if (machine_->disk_state(disk_->id()).read_only) return {ERROR_WRITE_PROTECT, 0};
    const DWORD e = disk_->store().write(offset, buffer, length);
    return {e, e == ERROR_SUCCESS ? length : 0};
  }

  DWORD flush() override { return disk_->store().flush(); }
  std::uint64_t length() override { return disk_->size(); }
  int numa_node() override { return disk_->numa_node(); }

  IoResult ioctl(const IoctlRequest& request, const std::shared_ptr<PendingIo>&) override {
    if (const DWORD e = ioctl_fault(disk_->faults(), request.code)) return {e, 0};
    // Applies to every control code of the disk, so the cases below can assume that it is visible.
    if (!machine_->disk_visible(*disk_)) return {ERROR_DEVICE_NOT_CONNECTED, 0};
    switch (request.code) {
      case IOCTL_STORAGE_QUERY_PROPERTY: {
        // Two properties are answered from the disk's identity; others leave the switch and go to
        // the controller, if there is one.
        const long id = query_property_id(request);
        if (id == StorageDeviceProperty) return answer_device_descriptor(disk_->identity(), request);
        if (id == StorageDeviceIdProperty) return answer_device_id(disk_->identity(), request);
        break;
      }
      case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
        if (machine_->disk_state(disk_->id()).read_only) return {ERROR_WRITE_PROTECT, 0};
        // With a controller the trim goes on to nvme_request. The read-only test above has already
        // covered both ways.
        if (!disk_->controller()) return answer_trim(disk_->store(), request);
        break;
      case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        // The number is optional, and a disk without one cannot be named to the caller.
        const auto number = machine_->disk_state(disk_->id()).number;
        if (!number) return {ERROR_DEVICE_NOT_CONNECTED, 0};
        return give_record(STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, *number, 0}, request);
      }
      case IOCTL_STORAGE_READ_CAPACITY: {
        STORAGE_READ_CAPACITY cap{};
        cap.Version = cap.Size = sizeof cap;
        cap.BlockLength = disk_->sector_size();
        // The count of whole sectors: 1 GiB with 512-byte sectors is 2097152 blocks.
        cap.NumberOfBlocks.QuadPart = static_cast<LONGLONG>(disk_->size() / disk_->sector_size());
        cap.DiskLength.QuadPart = static_cast<LONGLONG>(disk_->size());
        return give_record(cap, request);
      }
      case IOCTL_DISK_GET_LENGTH_INFO: {
        GET_LENGTH_INFORMATION info{};
        info.Length.QuadPart = static_cast<LONGLONG>(disk_->size());
        return give_record(info, request);
      }
      case IOCTL_DISK_SET_DISK_ATTRIBUTES: {
        SET_DISK_ATTRIBUTES set;
        // The Version field carries the size of the structure, so a caller built with another
        // layout is refused.
        if (!take_record(set, request) || set.Version != sizeof set) return {ERROR_INVALID_PARAMETER, 0};
        // Only the offline and read-only bits can be changed; other bits in the mask are dropped
        // without an error. The mask chooses which bits change, Attributes gives their new values.
        const std::uint64_t known = DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY;
        if (machine_->set_disk_attributes(disk_->id(), set.AttributesMask & known, set.Attributes) < 0)
          return {ERROR_IO_DEVICE, 0};
        return {ERROR_SUCCESS, 0};
      }
      case IOCTL_DISK_SET_CACHE_INFORMATION: {
        DISK_CACHE_INFORMATION cache;
        if (!take_record(cache, request)) return {ERROR_INVALID_PARAMETER, 0};
        if (machine_->set_disk_cache(disk_->id(), cache.ReadCacheEnabled, cache.WriteCacheEnabled) < 0)
          return {ERROR_IO_DEVICE, 0};
        return {ERROR_SUCCESS, 0};
      }
      case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
        if (machine_->disk_state(disk_->id()).read_only) return {ERROR_WRITE_PROTECT, 0};
        return {delete_layout(), 0};
      default: break;
    }
    // Reached by codes the switch does not know and by those that left it with break.
    if (NvmeController* c = disk_->controller()) return nvme_request(*c, disk_->store(), request);
    return {ERROR_INVALID_FUNCTION, 0};
  }

 private:
  // Raw disk transfers are whole sectors inside the disk.
  DWORD check_transfer(std::uint64_t offset, DWORD length) {
    // Repeated for each transfer because the disk can vanish after the handle was opened.
    if (!machine_->disk_visible(*disk_)) return ERROR_DEVICE_NOT_CONNECTED;
    if (offset % disk_->sector_size() || length % disk_->sector_size()) return ERROR_INVALID_PARAMETER;
    // Written as a subtraction so that a huge offset cannot wrap around. On a disk of 1048576
    // bytes, offset 1048064 leaves 512, so a length of 1024 is refused.
    if (offset > disk_->size() || length > disk_->size() - offset) return ERROR_SECTOR_NOT_FOUND;
    return ERROR_SUCCESS;
  }

  // The partition tables: the MBR and primary GPT at the start, the backup GPT at the end.
  DWORD delete_layout() {
    const std::uint64_t sector = disk_->sector_size();
    const std::uint64_t entries = 16384;
    // The head is the MBR sector, the GPT header sector and the entries; the tail has only entries
    // and a header. With 512-byte sectors that is 17408 and 16896 bytes.
    const std::uint64_t head = 2 * sector + entries, tail = sector + entries;
    // Sized for the head and used for the tail as well, which is one sector shorter.
    std::vector<std::uint8_t> zeros(head, 0);
    // If the start cannot be cleared, the backup at the end is left untouched.
    if (const DWORD e = disk_->store().write(0, zeros.data(), head)) return e;
    return disk_->store().write(disk_->size() - tail, zeros.data(), tail);
  }

  const std::shared_ptr<Machine> machine_;
  const std::shared_ptr<Disk> disk_;
};

// The controller's own interface. It takes control requests only: read and write keep the base
// class's ERROR_INVALID_FUNCTION.
class ControllerDevice final : public DeviceObject {
 public:
  ControllerDevice(std::shared_ptr<Machine> machine, std::shared_ptr<NvmeController> controller)
      : machine_(std::move(machine)), controller_(std::move(controller)) {}

  DWORD open(DWORD) override {
    if (const DWORD e = controller_->faults().hit("CreateFile")) return e;
    return controller_->present() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }
  int numa_node() override { return controller_->config().numa_node; }

  IoResult ioctl(const IoctlRequest& request, const std::shared_ptr<PendingIo>&) override {
    if (const DWORD e = ioctl_fault(controller_->faults(), request.code)) return {e, 0};
    if (!controller_->present()) return {ERROR_DEVICE_NOT_CONNECTED, 0};
    // Trims through this handle act on the controller's image, without the read-only test that a
    // disk handle makes.
    return nvme_request(*controller_, controller_->image(), request);
  }

 private:
  const std::shared_ptr<Machine> machine_;
  const std::shared_ptr<NvmeController> controller_;
};

// A volume. It identifies itself to the machine by its own address when it locks, so the lock
// belongs to this handle and not to the process. Storage requests it does not handle go to a disk
// device made for that one request, which also applies the disk's fault knobs and visibility test.
class VolumeDevice final : public DeviceObject {
 public:
  VolumeDevice(std::shared_ptr<Machine> machine, const Volume& volume)
      : machine_(std::move(machine)), volume_(volume) {}
  // Closing a handle without an unlock request must not leave the volume locked.
  ~VolumeDevice() override { machine_->unlock_volume(volume_.guid_path, this); }

  IoResult ioctl(const IoctlRequest& request, const std::shared_ptr<PendingIo>& pending) override {
    switch (request.code) {
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: return extents(request);
      case FSCTL_LOCK_VOLUME:
        if (const DWORD e = machine_->faults().hit("FSCTL_LOCK_VOLUME")) return {e, 0};
        return {machine_->lock_volume(volume_.guid_path, this) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED, 0};
      case FSCTL_UNLOCK_VOLUME:
        machine_->unlock_volume(volume_.guid_path, this);
        return {ERROR_SUCCESS, 0};
      case FSCTL_DISMOUNT_VOLUME:
        // The dismount is only counted; nothing is written or detached here.
        machine_->count_dismount(volume_.guid_path);
        return {ERROR_SUCCESS, 0};
      default: break;
    }
    // A volume on one disk passes storage requests to that disk, as the platform does.
    if (volume_.config.disks.size() == 1)
      if (auto disk = machine_->disk(volume_.config.disks[0]))
        return make_disk_device(machine_, disk)->ioctl(request, pending);
    // Left for volumes on several disks, or on one the machine does not know.
    return {ERROR_INVALID_FUNCTION, 0};
  }

 private:
  IoResult extents(const IoctlRequest& request) {
    std::vector<DISK_EXTENT> list;
    for (const std::string& id : volume_.config.disks) {
      auto disk = machine_->disk(id);
      const auto number = disk ? machine_->disk_state(id).number : std::nullopt;
      // A disk that is unknown or has no number is left out, so the list can be shorter than the
      // volume's configuration, or empty.
      if (!number) continue;
      DISK_EXTENT e{};
      e.DiskNumber = *number;
      // Leaves 1 MiB free at each end of the disk: on one of 100 MiB the extent starts at 1 MiB
      // and is 98 MiB long.
      e.StartingOffset.QuadPart = 1 << 20;
      e.ExtentLength.QuadPart = static_cast<LONGLONG>(disk->size()) - (2 << 20);
      list.push_back(e);
    }
    // Computed from the offset of the array and not from sizeof, since the structure already
    // contains one extent.
    const DWORD need = offsetof(VOLUME_DISK_EXTENTS, Extents) + static_cast<DWORD>(list.size() * sizeof(DISK_EXTENT));
    if (!request.out || request.out_size < sizeof(DWORD)) return {ERROR_INSUFFICIENT_BUFFER, 0};
    auto* out = static_cast<std::uint8_t*>(request.out);
    const auto count = static_cast<DWORD>(list.size());
    std::memcpy(out, &count, sizeof count);
    // The count is written before this test, so a caller with a short buffer learns how many
    // extents to make room for. No extent is copied in that case, even if one would fit.
    if (request.out_size < need) return {ERROR_MORE_DATA, sizeof count};
    std::memcpy(out + offsetof(VOLUME_DISK_EXTENTS, Extents), list.data(), list.size() * sizeof(DISK_EXTENT));
    return {ERROR_SUCCESS, need};
  }

  const std::shared_ptr<Machine> machine_;
  const Volume volume_;
};

// Can be opened, since the base class's open succeeds, but refuses every control request, so a
// caller finds out at its first one.
class AbsentDriverDevice final : public DeviceObject {
 public:
  IoResult ioctl(const IoctlRequest&, const std::shared_ptr<PendingIo>&) override {
    return {ERROR_INVALID_FUNCTION, 0};
  }
};

}  // namespace

std::shared_ptr<DeviceObject> make_disk_device(std::shared_ptr<Machine> machine, std::shared_ptr<Disk> disk) {
  return std::make_shared<DiskDevice>(std::move(machine), std::move(disk));
}

std::shared_ptr<DeviceObject> make_controller_device(std::shared_ptr<Machine> machine,
                                                     std::shared_ptr<NvmeController> controller) {
  return std::make_shared<ControllerDevice>(std::move(machine), std::move(controller));
}

std::shared_ptr<DeviceObject> make_volume_device(std::shared_ptr<Machine> machine, const Volume& volume) {
  return std::make_shared<VolumeDevice>(std::move(machine), volume);
}

std::shared_ptr<DeviceObject> make_absent_driver_device() { return std::make_shared<AbsentDriverDevice>(); }

}  // namespace sim
