// DravoVirtualDrive: one virtual drive (VD), a contiguous range of a drive
// group's blocks that the storage driver exports as an NVMe namespace with its
// own NQN, model, serial, firmware revision, EUI-64 and NGUID.
//
// VDs live by value in their group's map (DravoDriveGroup::create_vd) and are
// moved, never copied; a pointer to one stays valid until the VD is deleted.
//
//   DravoVirtualDrive* vd = dg->create_vd(config);
//   if (vd && vd->start() == 0) path = vd->get_dev_path();
//
// The stripe-cache pairing (a VD of another group caching this one) keeps its
// bookkeeping here; no stripe-cache device exists on this platform, so its
// device operations fail at once (server/drive/README.md).
//
// Thread-safety: as the owning group.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "dravoapi_private.pb.h"
#include "server/hw/driver/driver_channel.h"
#include <cerrno>

class DravoDriveGroup;

class DravoVirtualDrive {
 public:
  DravoVirtualDrive(DravoDriveGroup* dg, const dvapi::VirtualDriveConfig& config);
  DravoVirtualDrive(DravoVirtualDrive&&) = default;
  DravoVirtualDrive& operator=(DravoVirtualDrive&&) = default;
  DravoVirtualDrive(const DravoVirtualDrive&) = delete;
  DravoVirtualDrive& operator=(const DravoVirtualDrive&) = delete;

  // The driver's export: 0 also when the VD may not run now (logged), else the driver's result.
  [[nodiscard]] int start();
  [[nodiscard]] int stop();
  [[nodiscard]] int resume();

  int get_state() const;  // DriveGroupState, the attached cache's when it is not optimal
  std::string get_dev_path() const;
  void refresh_dev_path();
  std::string get_display_path(bool stored_only) const;
  void warn_if_running() const;
  int check_busy() const;  // 0 free, -EBUSY busy

  // Stripe-cache pairing; see the file comment.
  [[nodiscard]] int setup_stripe_cache(bool zero_header);
  [[nodiscard]] int remove_stripe_cache(bool wait_for_flush, double& progress);
  [[nodiscard]] int start_cache_flush();
  [[nodiscard]] int get_cache_flush_progress(double& fraction) const;

  // Identity values derived from the serial (the serial read as hexadecimal).
  // serial_value throws std::invalid_argument or std::out_of_range for a bad serial.
  std::uint64_t serial_value() const;
  std::array<std::uint8_t, 8> get_eui64() const;
  std::array<std::uint8_t, 16> get_nguid() const;

  DravoDriveGroup* dg() const { return dg_; }
  int dg_id() const { return dg_id_; }
  int vd_id() const { return vd_id_; }
  std::uint32_t key() const { return key_; }
  std::uint64_t block_offset() const { return block_offset_; }
  std::uint64_t block_count() const { return block_count_; }
  const std::string& nqn() const { return nqn_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  const std::string& fw_rev() const { return fw_rev_; }
  bool started() const { return started_; }
  bool exported() const { return exported_; }
  std::uint64_t uuid() const { return uuid_; }
  DravoVirtualDrive* attached_cache() const { return attached_cache_; }
  void set_attached_cache(DravoVirtualDrive* cache) { attached_cache_ = cache; }
  DravoVirtualDrive* cached_vd() const { return cached_vd_; }
  void set_cached_vd(DravoVirtualDrive* vd) { cached_vd_ = vd; }
  const std::string& dev_path() const { return dev_path_; }
  bool cache_set_up() const { return cache_set_up_; }

 private:
  // The group's state allows its VDs to run and it is not zero-initialising;
  // else logs why (`action` "start" or "resume") at `level`.
  bool may_run(const char* action) const;
  std::string mapper_name() const;

  DravoDriveGroup* dg_;  // not owned
  int dg_id_;
  int vd_id_;
  std::uint32_t key_;
  std::uint64_t block_offset_;
  std::uint64_t block_count_;
  std::string nqn_;
  std::string model_;
  std::string serial_;
  std::string fw_rev_;
  DravoHandlePtr driver_;
  bool started_ = false;
  bool exported_ = false;  // no operation sets it
  std::uint64_t uuid_;
  DravoVirtualDrive* attached_cache_ = nullptr;  // the VD serving this one as stripe cache
  DravoVirtualDrive* cached_vd_ = nullptr;       // the VD this one serves as stripe cache
  std::string dev_path_;
  bool cache_set_up_ = false;
};
