// The drive group's virtual drives: placement back to back, removal, the
// finds, and the serial a new one gets.
#include <cerrno>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "server/drive/drive_group.h"
#include "server/drive/vd_identity.h"

namespace {

bool length_within(const std::string& text, std::size_t most) {
  return !text.empty() && text.size() <= most;
}

}  // namespace

// All checks come before the first change, so a refused drive leaves the counts and the map as
// they were. The returned pointer belongs to the group and must not be used after delete_vd.
DravoVirtualDrive* DravoDriveGroup::create_vd(const dvapi::VirtualDriveConfig& config) {
  const int vd_id = config.vd_id();
  const std::uint64_t count = config.block_num();
  spdlog::info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id_, vd_id, vd_id,
               count, count * 4096);
  if (!length_within(config.nqn(), 222) || !length_within(config.model(), 40) ||
      !length_within(config.serial(), 20) || !length_within(config.fw_rev(), 8)) {
    spdlog::error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  // Drives lie back to back, so a new one must start exactly at used_blocks_. For the first drive
  // that need not be 0: with DGF_SKIP_HEAD_STRIPE, a RAID5 of four starts at 3.
  if (config.block_offset() != used_blocks_) {
    spdlog::error("DG{}: VD{} block offset {} != {}", dg_id_, vd_id, config.block_offset(),
                  used_blocks_);
    return nullptr;
  }
  // The free count would wrap and the drive would end past the group.
  if (count > free_blocks_) {
    spdlog::error("DG{}: VD{} size {} exceeds free {}", dg_id_, vd_id, count, free_blocks_);
    return nullptr;
  }
  if (vds_.count(vd_id)) return nullptr;

  DravoVirtualDrive vd(this, config);
  spdlog::info("VD{}: offb {} lenb {}", vd_id, vd.block_offset(), count);
  free_blocks_ -= count;
  used_blocks_ += count;
  vd_high_mark_ = std::max(vd_high_mark_, vd_id);
  DravoVirtualDrive* placed = &vds_.emplace(vd_id, std::move(vd)).first->second;
  spdlog::info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id_, vd_id, dg_id_,
               free_blocks_, free_blocks_ * 4096);
  return placed;
}

// The accounting suits removal in reverse order of creation: with drives of 100 and 50 blocks,
// dropping the second puts used_blocks_ back to 100, where the next create_vd must place its
// drive.
int DravoDriveGroup::delete_vd(int vd_id) {
  spdlog::info("DG{}: Delete VD{} start", dg_id_, vd_id);
  const auto it = vds_.find(vd_id);
  if (it == vds_.end()) {
    spdlog::error("DG{}: Can not remove nonexistent VD{}", dg_id_, vd_id);
    return -ENOENT;
  }
  free_blocks_ += it->second.block_count();
  used_blocks_ -= it->second.block_count();
  --vd_high_mark_;
  vds_.erase(it);
  spdlog::info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id_, vd_id, free_blocks_ * 4096);
  return 0;
}

int DravoDriveGroup::stop_vd(int vd_id) {
  DravoVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    spdlog::error("DG{}: Can not stop nonexistent VD{}", dg_id_, vd_id);
    return -ENOENT;
  }
  return vd->stop();
}

int DravoDriveGroup::check_vd(int vd_id) {
  DravoVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    spdlog::error("DG{}: Can not check nonexistent VD{}", dg_id_, vd_id);
    return -ENOENT;
  }
  return vd->check_busy();
}

DravoVirtualDrive* DravoDriveGroup::find_vd(int vd_id) {
  const auto it = vds_.find(vd_id);
  return it == vds_.end() ? nullptr : &it->second;
}

DravoVirtualDrive* DravoDriveGroup::find_vd_by_block(std::uint64_t block) {
  // Walks from the highest id down and relies on offsets rising with ids. With VD0 on blocks 0 to
  // 99 and VD1 on 100 to 149, block 50 passes VD1 and finds VD0, while block 150 lies past the
  // last drive and ends the search at once.
  for (auto it = vds_.rbegin(); it != vds_.rend(); ++it) {
    DravoVirtualDrive& vd = it->second;
    if (block >= vd.block_offset() + vd.block_count()) return nullptr;
    if (block >= vd.block_offset()) return &vd;
  }
  return nullptr;
}

// The same mode, members in the same order, id and size give the same serial again. The order
// counts because the guids are joined before hashing.
std::string DravoDriveGroup::make_vd_serial(int vd_id, std::uint64_t block_count) const {
  std::string text = std::to_string(mode_);
  for (const auto& member : members_) text += member->guid();
  text += std::to_string(vd_id) + std::to_string(block_count);
  // Sixteen hex digits and the terminator; the result fits the 20 characters create_vd accepts.
  char serial[17];
  std::snprintf(serial, sizeof serial, "%016llX",
                static_cast<unsigned long long>(fnv1a_64(text)));
  return serial;
}
