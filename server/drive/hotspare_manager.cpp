/*
 * Keeps three maps in step that tell which drives are spares, which groups a spare serves and
 * which spares a group has. load fills them from the configuration record, and save writes the
 * per-group pools back, so what add, remove_pd and remove_dg change reaches the record only at the
 * next save. A drive gains its flag when it enters the maps and loses it when it leaves them.
 * find_candidates only reads the pools and leaves the choice among the fitting spares to its
 * caller.
 */
#include "server/drive/hotspare_manager.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/drive/physical_drive.h"
#include "server/base/state_names.h"

namespace {

constexpr int kGlobal = -1;
constexpr std::uint32_t kHotspareFlag = dvapi::PDF_HOTSPARE;

bool has_hotspare_flag(const DravoPhysicalDrive& drive) { return drive.flags() & kHotspareFlag; }

void set_hotspare_flag(DravoPhysicalDrive& drive, bool on) DRAVO_REQUIRES(service_lock) {
  drive.set_flags(on ? drive.flags() | kHotspareFlag : drive.flags() & ~kHotspareFlag);
  // The flag leaves an unconfigured good drive in its state, and the state
  // update lights the slot only on a change: the slot follows the flag here.
  if (drive.update_state(0) == 0) drive.update_led();
}

// A spare the worker can swap in: flagged, large enough and free to join a group.
bool can_serve(const DravoPhysicalDrive& drive, std::uint64_t required_sects) {
  // An exact fit is enough: with 1000 sectors required, a spare of 1000 qualifies and one of 999
  // does not.
  return has_hotspare_flag(drive) && drive.sects() >= required_sects &&
         drive.state() == dvapi::PDS_UNCONFIGURED_GOOD;
}

}  // namespace

void HotspareManager::load(const PhysicalDriveMap& drives) {
  // A protobuf map has no defined iteration order; sorting the ids makes the load and its log
  // lines follow a fixed order, a global entry (-1) first.
  std::vector<int> keys;
  for (const auto& [dg_id, spares] : config_->hotspares()) keys.push_back(dg_id);
  std::sort(keys.begin(), keys.end());
  for (const int dg_id : keys) {
    std::set<std::string>& pool = dg_spares_[dg_id];
    for (const std::string& guid : config_->hotspares().at(dg_id).pd_guids()) {
      spdlog::debug("hotpare for dg {}: {}", dg_id, guid);
      const auto drive = drives.find(guid);
      if (drive == drives.end() || !drive->second) {
        // Left out of every map, so the next save drops it.
        spdlog::warn("Hotspare {} for dg {} is no configured PD, dropped", guid, dg_id);
        continue;
      }
      pool.insert(guid);
      spare_dgs_[guid].insert(dg_id);
      // A spare listed for several groups gets here once for each of them; emplace keeps the entry
      // made the first time.
      spare_pds_.emplace(guid, drive->second);
    }
  }
  for (const auto& [guid, drive] : spare_pds_) set_hotspare_flag(*drive, true);
  // The flag means "listed as a spare": one saved without a listing would
  // leave the drive unable to join a group or to be released.
  for (const auto& [guid, drive] : drives)
    if (drive && has_hotspare_flag(*drive) && !spare_pds_.contains(guid)) set_hotspare_flag(*drive, false);
  assert(invariant_holds());
}

void HotspareManager::save() {
  auto* hotspares = config_->mutable_hotspares();
  hotspares->clear();
  for (const auto& [dg_id, guids] : dg_spares_) {
    dvapi::HotsparePDs& entry = (*hotspares)[dg_id];
    for (const std::string& guid : guids) entry.add_pd_guids(guid);
  }
}

void HotspareManager::add(const std::shared_ptr<DravoPhysicalDrive>& drive, const std::set<int>& dg_ids) {
  const std::string& guid = drive->guid();
  // The lookup creates the entry even when dg_ids is empty, so this map and spare_pds_ keep the
  // same keys.
  std::set<int>& served = spare_dgs_[guid];
  for (const int dg_id : dg_ids) {
    served.insert(dg_id);
    dg_spares_[dg_id].insert(guid);
  }
  spare_pds_.emplace(guid, drive);
  set_hotspare_flag(*drive, true);
  assert(invariant_holds());
}

void HotspareManager::remove_pd(const std::string& guid) {
  const auto served = spare_dgs_.find(guid);
  if (served == spare_dgs_.end()) return;
  // The served set names the pools to clean, so this runs before its entry is erased. A pool
  // emptied here stays in dg_spares_, and its group then falls back to the global spares.
  for (const int dg_id : served->second) dg_spares_[dg_id].erase(guid);
  spare_dgs_.erase(served);
  const auto spare = spare_pds_.find(guid);
  // The flag is cleared first because the map entry is what leads to the drive.
  set_hotspare_flag(*spare->second, false);
  spare_pds_.erase(spare);
  assert(invariant_holds());
}

void HotspareManager::remove_dg(int dg_id) {
  const auto pool = dg_spares_.find(dg_id);
  if (pool == dg_spares_.end()) return;
  for (const std::string& guid : pool->second) {
    const auto served = spare_dgs_.find(guid);
    served->second.erase(dg_id);
    // A spare of groups 1 and 2 stays a spare for 2 when group 1 goes; one that served only group
    // 1 is released below.
    if (!served->second.empty()) continue;
    const auto spare = spare_pds_.find(guid);
    set_hotspare_flag(*spare->second, false);
    spare_pds_.erase(spare);
    spare_dgs_.erase(served);
  }
  dg_spares_.erase(pool);
  assert(invariant_holds());
}

int HotspareManager::get_dgs(const std::string& guid, std::set<int>& dg_ids) const {
  const auto served = spare_dgs_.find(guid);
  if (served == spare_dgs_.end()) return -ENOENT;
  dg_ids = served->second;
  return 0;
}

int HotspareManager::find_candidates(int dg_id, std::uint64_t required_sects,
                                     std::set<std::string>& guids) const {
  auto pool = dg_spares_.find(dg_id);
  // The fallback depends on the pool being empty, not on its spares fitting: a group whose own
  // spares are all too small gets -ENOENT even if a global one would do.
  if (pool == dg_spares_.end() || pool->second.empty()) pool = dg_spares_.find(kGlobal);
  if (pool == dg_spares_.end()) return -ENOENT;

  guids.clear();
  for (const std::string& guid : pool->second) {
    const DravoPhysicalDrive& drive = *spare_pds_.at(guid);
    spdlog::debug("hotspare {}: state {} sects {} required {}", guid, pd_state_name(drive.state()),
                  drive.sects(), required_sects);
    if (can_serve(drive, required_sects)) guids.insert(guid);
  }
  return guids.empty() ? -ENOENT : 0;
}

bool HotspareManager::invariant_holds() const {
  // Equal sizes, together with the key lookup in the loop below, prove that both maps have the
  // same keys. The pools need a check in each direction.
  if (spare_pds_.size() != spare_dgs_.size()) return false;
  for (const auto& [guid, served] : spare_dgs_) {
    if (!spare_pds_.contains(guid)) return false;
    for (const int dg_id : served) {
      const auto pool = dg_spares_.find(dg_id);
      if (pool == dg_spares_.end() || !pool->second.contains(guid)) return false;
    }
  }
  for (const auto& [dg_id, guids] : dg_spares_)
    for (const std::string& guid : guids) {
      const auto served = spare_dgs_.find(guid);
      if (served == spare_dgs_.end() || !served->second.contains(dg_id)) return false;
    }
  return true;
}
