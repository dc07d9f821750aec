// The virtual drive's driver operations, identity values and disk paths.
#include "server/drive/virtual_drive.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "server/drive/drive_group.h"
#include "server/base/state_names.h"
#include "server/drive/vd_identity.h"
#include "server/hw/disks/disk_lookup.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/driver/driver_record_fields.h"
#include <cerrno>

namespace {

// Bits `high`..`high - 8 * count + 1` of `value`, most significant first, into `out`.
void put_bits(std::uint8_t* out, std::uint64_t value, int high, int count) {
  // For `high` 39 and `count` 5 the shifts are 32, 24, 16, 8 and 0, so 0x0123456789ABCDEF yields
  // 67 89 AB CD EF. `high` must be at least 8 * count - 1, or the last shift would be negative.
  for (int i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(value >> (high - 7 - 8 * i));
}

// The group states in which start() tells the driver that the group is ready.
bool ready_for_io(int state) {
  return state == dvapi::DGS_OPTIMAL || state == dvapi::DGS_INIT || state == dvapi::DGS_RESYNC;
}

}  // namespace

// `dg` must not be null and must outlive the drive, which keeps the pointer. The key puts the
// group id in the upper 16 bits and the drive id in the lower: VD3 of DG2 gets 0x00020003. The
// mask keeps a large or negative drive id from spilling into the group's half.
DravoVirtualDrive::DravoVirtualDrive(DravoDriveGroup* dg, const dvapi::VirtualDriveConfig& config)
    : dg_(dg),
      dg_id_(dg->dg_id()),
      vd_id_(config.vd_id()),
      key_((static_cast<std::uint32_t>(dg->dg_id()) << 16) |
           (static_cast<std::uint32_t>(config.vd_id()) & 0xFFFF)),
      block_offset_(config.block_offset()),
      block_count_(config.block_num()),
      nqn_(config.nqn()),
      model_(config.model()),
      serial_(config.serial()),
      fw_rev_(config.fw_rev()),
      driver_(dg->driver()),
      uuid_(config.uuid()) {}

// start() and resume() both turn false into a result of 0: a refusal is logged but is no error to
// the caller, who must ask started() to learn whether the drive runs. The flag needs its own test
// because an online state alone does not rule out zero-initialisation.
bool DravoVirtualDrive::may_run(const char* action) const {
  const int state = dg_->state();
  if (!dg_state_is_online(state)) {
    spdlog::warn("DG{}: Cannot {} VD{} in state {}", dg_id_, action, vd_id_, dg_state_name(state));
    return false;
  }
  if (dg_->flags() & dvapi::DGF_ZERO_INIT) {
    spdlog::info("DG{}: Skip {} VD{} in state {}(ZERO)", dg_id_, action, vd_id_,
                 dg_state_name(state));
    return false;
  }
  return true;
}

int DravoVirtualDrive::start() {
  spdlog::info("DG{}: Start VD{} start", dg_id_, vd_id_);
  if (started_) {
    spdlog::warn("DG{}: VD{} already started", dg_id_, vd_id_);
    return 0;
  }
  if (!may_run("start")) return 0;

  const auto mode = static_cast<dvapi::DriveGroupMode>(dg_->mode());
  const auto members = static_cast<std::uint32_t>(dg_->members().size());
  const VdTransferLimits limits =
      vd_transfer_limits(mode, members, static_cast<std::uint32_t>(dg_->parity_count()));
  // Zeroed at the start, so fields not set below, such as data_drives_minus_one outside RAID5 and
  // RAID6, reach the driver as 0.
  VdCreateRequest request{};
  request.offset_blocks = block_offset_;
  request.size_blocks = block_count_;
  request.dg_id = static_cast<std::uint32_t>(dg_id_);
  request.vd_id = static_cast<std::uint32_t>(vd_id_);
  request.dg_ready = ready_for_io(dg_->state()) ? 1 : 0;
  request.transfer_limit = limits.limit;
  request.transfer_shift = limits.shift;
  if (mode == dvapi::DGM_RAID5 || mode == dvapi::DGM_RAID6)
    request.data_drives_minus_one = static_cast<std::uint32_t>(dg_->data_drive_count() - 1);
  // One byte less than the field is copied, so the zeroed last byte still ends the string. The
  // three fields after it are padded with spaces instead, as NVMe identify strings are.
  std::strncpy(request.nqn, nqn_.c_str(), sizeof request.nqn - 1);
  copy_space_padded(request.model, sizeof request.model, model_);
  copy_space_padded(request.serial, sizeof request.serial, serial_);
  copy_space_padded(request.firmware, sizeof request.firmware, fw_rev_);
  // Both values parse the serial and throw on a bad one. Catching it here turns that into -EINVAL
  // before the driver has been asked for anything.
  try {
    const auto nguid = get_nguid();
    const auto eui64 = get_eui64();
    std::memcpy(request.nguid, nguid.data(), nguid.size());
    std::memcpy(request.eui64, eui64.data(), eui64.size());
  } catch (const std::exception& e) {  // a serial the configuration did not make
    spdlog::error("DG{}: Can not start VD{}: {}", dg_id_, vd_id_, e.what());
    return -EINVAL;
  }
  request.redundant = mode == dvapi::DGM_RAID0 ? 0 : 1;
  request.no_forcekmem = dg_->kmem_member() ? 0 : 1;

  const int rc = ioctl_vd_create(*driver_, request);
  if (rc != 0) {
    spdlog::error("DG{}: Can not start VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  // A path stored for an earlier export may no longer hold, so it is dropped and looked up again
  // by NQN on demand. `started_` changes only after the driver has succeeded.
  dev_path_.clear();
  started_ = true;
  spdlog::info("DG{}: Start VD{} end, NQN {}", dg_id_, vd_id_, nqn_);
  return 0;
}

// Unlike start() and resume(), this does not ask may_run(), so a drive can be stopped whatever the
// group's state. If the driver refuses, `started_` and the path stay as they were and the stop can
// be tried again.
int DravoVirtualDrive::stop() {
  spdlog::info("DG{}: Stop VD{} start", dg_id_, vd_id_);
  if (!started_) {
    spdlog::warn("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  const int rc = ioctl_vd_destroy(*driver_, key_);
  if (rc != 0) {
    spdlog::error("DG{}: Can not stop VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  dev_path_.clear();
  started_ = false;
  spdlog::info("DG{}: Stop VD{} end", dg_id_, vd_id_);
  return 0;
}

int DravoVirtualDrive::resume() {
  spdlog::debug("DG{}: Resume VD{} start", dg_id_, vd_id_);
  if (!started_) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  if (!may_run("resume")) return 0;
  const int state = dg_->state();
  const bool ready = state == dvapi::DGS_OPTIMAL || state == dvapi::DGS_INIT;
  // The ready flag sits in bit 32, just above the 32-bit key: VD1 of DG2 gives 0x100020001 when
  // ready and 0x20001 when not.
  const std::uint64_t word = key_ | (ready ? 1ull << 32 : 0);
  const int rc = ioctl_vd_resume(*driver_, word);
  if (rc < 0) {
    spdlog::error("DG{}: Failed to resume VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  spdlog::debug("DG{}: Resume VD{} end", dg_id_, vd_id_);
  return 0;
}

// The group's own state is reported only when no cache is attached or the cache is optimal. The
// call follows `attached_cache_` recursively, so pairings must not form a loop.
int DravoVirtualDrive::get_state() const {
  if (attached_cache_) {
    const int cache_state = attached_cache_->get_state();
    if (cache_state != dvapi::DGS_OPTIMAL) return cache_state;
  }
  return dg_->state();
}

// "N/A" counts as unknown, just like an empty path. A path found here is returned but not stored;
// refresh_dev_path() is the one that keeps it.
std::string DravoVirtualDrive::get_dev_path() const {
  if (!dev_path_.empty() && dev_path_ != "N/A") return dev_path_;
  std::string path;
  find_physical_drive_path(nqn_, path);
  return path;
}

void DravoVirtualDrive::refresh_dev_path() {
  if (dev_path_.empty() || dev_path_ == "N/A") find_physical_drive_path(nqn_, dev_path_);
}

// The pairing decides before any path does. With a cache set up on a started drive the mapper
// device is shown, such as /dev/mapper/dg0vd1 for VD1 of DG0.
std::string DravoVirtualDrive::get_display_path(bool stored_only) const {
  if (cached_vd_) return "= Stripe Cache =";
  if (attached_cache_) {
    if (started_ && cache_set_up_) return "/dev/mapper/" + mapper_name();
    return {};
  }
  return stored_only ? dev_path_ : get_dev_path();
}

void DravoVirtualDrive::warn_if_running() const {
  if (started_) spdlog::error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id_, vd_id_);
}

// The first character is checked because std::stoull would skip leading blanks and accept a sign,
// reading "-1" as all ones. Parsing ends at the first character that is no hexadecimal digit, and
// a value beyond 64 bits throws std::out_of_range.
std::uint64_t DravoVirtualDrive::serial_value() const {
  if (serial_.empty() || !std::isxdigit(static_cast<unsigned char>(serial_[0])))
    throw std::invalid_argument("VD serial is not hexadecimal: " + serial_);
  return std::stoull(serial_, nullptr, 16);
}

std::array<std::uint8_t, 8> DravoVirtualDrive::get_eui64() const {
  const std::uint64_t value = serial_value();
  std::array<std::uint8_t, 8> eui{};
  std::copy(kVdMakerId.begin(), kVdMakerId.end(), eui.begin());
  put_bits(&eui[3], value, 39, 5);
  return eui;
}

// Byte 4 stays 0. Bytes 5 to 7 take bits 63 to 40 of the serial and bytes 11 to 15 the remaining
// 40, so the whole serial is kept, with the maker's bytes in between.
std::array<std::uint8_t, 16> DravoVirtualDrive::get_nguid() const {
  const std::uint64_t value = serial_value();
  std::array<std::uint8_t, 16> nguid{};
  std::copy(kVdNguidPrefix.begin(), kVdNguidPrefix.end(), nguid.begin());
  put_bits(&nguid[5], value, 63, 3);
  std::copy(kVdMakerId.begin(), kVdMakerId.end(), nguid.begin() + 8);
  put_bits(&nguid[11], value, 39, 5);
  return nguid;
}
