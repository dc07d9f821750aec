// DravoPhysicalDrive: the runtime object of one configured physical drive.
//
// It binds the drive's stored record (PhysicalDriveConfig) to the storage
// driver (the PD slot and the drive's queues), to the GPU control page (the
// per-drive state and rebuild-position entries at the PD slot) and to the
// enclosure LEDs. Five kinds derive from it: NVMePCIDrive, NVMeFabricDrive,
// SCSIDrive, BlockDeviceDrive and FakeDrive; CreatePhysicalDrive makes the one
// a record names:
//
//   auto pd = CreatePhysicalDrive(driver, dma, gpu, led, ipc, config, services);
//   if (pd && pd->state() != dvapi::PDS_MISSING) pd->CheckMetadata(epoch, uuid_high, uuid_low);
//
// The state is never set directly: update_state derives it from the flags and
// from whether the drive is present (missing), and publishes every change.
//
// Thread-safety: the object has no lock of its own. Management operations,
// the service worker and the GPU thread call it under the service mutex or the
// GPU mutex; the methods that change the drive require `service_lock`
// (server/base/service_lock.h). Only an NVMe drive's S.M.A.R.T. worker runs on
// its own thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dravoapi_private.pb.h"
#include "server/drive/drive_services.h"
#include "server/hw/dma/dma_buffer.h"
#include "server/hw/driver/driver_channel.h"
#include "server/hw/driver/driver_records.h"
#include "server/hw/nvme/nvme_commands.h"
#include "server/led/pd_led_info.h"
#include "server/base/service_lock.h"

class DMASpace;
class GPUDevice;
class DravoLedManager;
class ResourceUpdateNotifier;
struct DravoMetaHeader;
struct IPCPage;

// The last published S.M.A.R.T. / health log of a drive.
struct PdSmartRecord {
  std::uint8_t log[512] = {};
  bool valid = false;
  std::int16_t temperature = 0;  // °C

  // Takes a read log; the composite temperature is in kelvin at bytes 1-2.
  void take(const NvmeSmartLog& read) {
    std::copy(read.begin(), read.end(), log);
    temperature = static_cast<std::int16_t>((read[1] | (read[2] << 8)) - 273);
    valid = true;
  }
};

inline constexpr int kNoNumaNode = -1;

class DravoPhysicalDrive {
 public:
  // The base part of every kind; CreatePhysicalDrive makes the kinds.
  DravoPhysicalDrive(DravoHandlePtr driver, std::shared_ptr<DMASpace> dma,
                     std::shared_ptr<GPUDevice> gpu, std::shared_ptr<DravoLedManager> led,
                     IPCPage* ipc, const dvapi::PhysicalDriveConfig& config,
                     const DriveServices& services);
  DravoPhysicalDrive(const DravoPhysicalDrive&) = delete;
  DravoPhysicalDrive& operator=(const DravoPhysicalDrive&) = delete;
  virtual ~DravoPhysicalDrive();

  // The operations each kind provides or overrides (see the kind's header).
  virtual DmaBuffer get_doorbell_page() = 0;
  virtual int get_doorbell_stride() = 0;  // bytes
  virtual bool media_flag() = 0;
  virtual void setup_dblfwd() DRAVO_REQUIRES(service_lock) {}
  virtual void clear_dblfwd() {}
  virtual void update_led() {}
  [[nodiscard]] virtual int reset_device() { return 0; }
  // Sets up the drive's queue-pair records and adds their table indices to `indices`.
  virtual void reset_qps(std::set<int>& indices);
  [[nodiscard]] virtual int dealloc() = 0;
  [[nodiscard]] virtual int disable_device() { return 0; }
  // True when the drive was hot-removed because its health log hung.
  virtual bool check_smart() DRAVO_REQUIRES(service_lock) { return false; }
  [[nodiscard]] virtual int get_vwc(std::uint8_t& enabled) = 0;
  [[nodiscard]] virtual int set_vwc(int value) = 0;  // only ever 0: cache off
  virtual int get_io_param() { return 1; }
  [[nodiscard]] virtual int internal_io(PciInternalIoRequest& request) = 0;
  [[nodiscard]] virtual int hot_plug() DRAVO_REQUIRES(service_lock) = 0;
  [[nodiscard]] virtual int hot_remove() DRAVO_REQUIRES(service_lock) = 0;

  // State (how: -1 missing, 0 re-derive, 1 present again). Result: 0 unchanged,
  // 1 changed, 2 became active, 3 became inactive.
  int update_state(int how) DRAVO_REQUIRES(service_lock);
  int join_dg(int dg_id, bool rebuild) DRAVO_REQUIRES(service_lock);
  int leave_dg() DRAVO_REQUIRES(service_lock);
  // PhysicalDriveMarker: -1 when the marker is already in that position, -2 unknown.
  [[nodiscard]] int set_marker(int marker) DRAVO_REQUIRES(service_lock);
  // Puts back the flags and rebuild position from before a set_marker (an
  // unsaved edit's undo) and derives the state again; update_state's result.
  int restore_marker(std::uint32_t flags, std::int64_t rebuild_pos) DRAVO_REQUIRES(service_lock);
  int finish_rebuild() DRAVO_REQUIRES(service_lock);
  void update_rebuild_progress(std::int64_t position) DRAVO_REQUIRES(service_lock);
  // Whether the drive is active; an inactive one is marked degraded from block 0.
  bool mark_degraded_unless_active() DRAVO_REQUIRES(service_lock);
  [[nodiscard]] int disable() DRAVO_REQUIRES(service_lock);
  [[nodiscard]] int reset() DRAVO_REQUIRES(service_lock);

  // The metadata area (drive_format/meta_header.h). Lengths above a region's size are -132.
  [[nodiscard]] int internal_write(const void* buffer, std::uint64_t offset, std::uint64_t length);
  [[nodiscard]] int ReadMetadataPart(int part, void* buffer, std::uint64_t length);
  [[nodiscard]] int WriteMetadataPart(int part, const void* buffer, std::uint64_t length);
  // What the drive completed before is on its medium, not in a volatile cache.
  [[nodiscard]] int FlushWrites();
  // 0, or -22 when the copy does not match the running configuration; a
  // drive whose copy is unreadable or foreign is marked offline.
  [[nodiscard]] int CheckMetadata(std::uint64_t epoch, std::uint64_t uuid_high,
                                  std::uint64_t uuid_low) DRAVO_REQUIRES(service_lock);
  // Every copy the drive carries, behind its data and behind its capacity,
  // and its locator.
  [[nodiscard]] int WipeMetadata();
  // A drive whose area lies behind a restricted size tells where, at the end
  // of the area its capacity would give it (drive_format/meta_locator.h); 0 for any other.
  [[nodiscard]] int WriteMetaLocator();

  PdLedInfo GetLedInfo() const;
  // The NUMA node of an NVMe PCIe drive that carries metadata, else kNoNumaNode.
  int get_numa_node() const;

  int pd_type() const { return pd_type_; }
  const std::string& guid() const { return guid_; }
  const std::string& dev_path() const { return dev_path_; }
  int led_slot_id() const { return led_slot_id_; }
  int dg_id() const { return dg_id_; }
  int pd_id() const { return pd_id_; }
  int pd_slot() const { return pd_slot_; }
  std::uint64_t slot_location() const { return slot_location_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  std::uint64_t sects() const { return sects_; }
  int queue_count() const { return queue_count_; }
  int queue_len() const { return queue_len_; }
  int lba_shift() const { return lba_shift_; }
  std::uint32_t flags() const { return flags_; }
  void set_flags(std::uint32_t flags) DRAVO_REQUIRES(service_lock) { flags_ = flags; }
  int state() const { return state_; }
  std::int64_t rebuild_pos() const { return rebuild_pos_; }
  // None when no key is stored; "" when an empty one is.
  const std::optional<std::string>& sed_key() const { return sed_key_; }
  void set_sed_key(std::optional<std::string> key) DRAVO_REQUIRES(service_lock) { sed_key_ = std::move(key); }
  int timeout_ms() const { return timeout_ms_; }
  std::uint64_t uuid() const { return uuid_; }
  bool doorbell_forwarding() const { return dblfwd_; }
  bool force_kmem() const { return force_kmem_; }
  std::uint64_t restricted_sects() const { return restricted_sects_; }
  // The data area the capacity gives, the restriction left out (0 while unsized).
  virtual std::uint64_t unrestricted_sects() const { return capacity_sects_; }
  bool internal_io_failed() const { return internal_io_failed_; }
  std::uint64_t device_location() const { return device_location_; }
  const PdSmartRecord& smart() const { return smart_; }

 protected:
  bool missing() const;
  void log_state_event(int old_state) const;
  // Marks the drive offline after a failed metadata check.
  void mark_offline() DRAVO_REQUIRES(service_lock);
  // Takes the PD slot a driver reply names; one the control page has no room
  // for is logged and refused (false), and the caller makes the drive missing.
  bool take_driver_slot(std::uint32_t slot);
  // The data area from the capacity (in sectors, the metadata reserve left
  // out): the restricted size when it is the smaller, down to 8 sectors.
  void size_data_area(std::uint64_t capacity_sects);
  // Both slots' headers and the first record's start of the area at byte `area`.
  int WipeCopiesAt(std::uint64_t area);
  // CheckMetadata's last step: the stored epoch against the running one. A
  // copy newer than the running record marks the drive offline, so that no
  // save writes the older record over it.
  int CheckCopyEpoch(std::uint64_t stored, std::uint64_t epoch) DRAVO_REQUIRES(service_lock);
  // The check of the second slot's copy; nothing when it holds no whole copy
  // of the running UUID.
  std::optional<int> CheckSecondCopy(std::uint64_t epoch, std::uint64_t uuid_high,
                                     std::uint64_t uuid_low) DRAVO_REQUIRES(service_lock);
  // Where the first slot would take the drive offline (`failure` logged), the
  // second slot's whole copy of the running UUID decides instead, as at start.
  int SecondCopyOrOffline(std::uint64_t epoch, std::uint64_t uuid_high, std::uint64_t uuid_low,
                          std::string_view failure) DRAVO_REQUIRES(service_lock);
  // CheckMetadata's steps past a usable first header: its record of `length`.
  int CheckFirstRecord(const DravoMetaHeader& header, std::uint32_t length, bool old_format,
                       std::uint64_t epoch, std::uint64_t uuid_high, std::uint64_t uuid_low)
      DRAVO_REQUIRES(service_lock);
  // The LED pattern of the drive's state, or locate while PDF_LOCATING is set.
  void show_led_state();

  const DravoHandlePtr driver_;
  const std::shared_ptr<DMASpace> dma_;
  const std::shared_ptr<GPUDevice> gpu_;
  const std::shared_ptr<DravoLedManager> led_;
  IPCPage* const ipc_;  // not owned
  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  const std::shared_ptr<DravoEventDB> events_;
  const int pd_type_;
  const std::string guid_;
  std::string dev_path_;
  int led_slot_id_ = -1;
  int dg_id_;
  const int pd_id_;
  int pd_slot_ = -1;
  std::uint64_t slot_location_ = 0xFFFFFFFF;
  std::string model_;
  std::string serial_ = "N/A";
  std::uint64_t sects_ = 0;
  std::uint64_t capacity_sects_ = 0;  // sects_ without the restriction
  int queue_count_ = 0;
  int queue_len_ = 0;
  int lba_shift_ = 0;
  std::uint32_t flags_;
  // Changed under the service lock; read without it too (while the worker runs).
  std::atomic<int> state_{0};
  std::int64_t rebuild_pos_;
  std::optional<std::string> sed_key_;
  int timeout_ms_;
  const std::uint64_t uuid_;
  bool dblfwd_ = false;
  bool force_kmem_ = false;
  const std::uint64_t restricted_sects_;
  bool internal_io_failed_ = false;
  std::uint64_t device_location_ = ~0ull;
  PdSmartRecord smart_;
};

// The drive object of the record's type, handed `services`; empty for a type
// the server cannot drive. `listed_controller_path`: for an NVMe controller of
// the inbox driver, its path in the caller's disk list
// (NvmeCtrlInfo::controller_path), which spares the binding a lookup through
// every controller; else empty.
std::shared_ptr<DravoPhysicalDrive> CreatePhysicalDrive(DravoHandlePtr driver,
                                                        std::shared_ptr<DMASpace> dma,
                                                        std::shared_ptr<GPUDevice> gpu,
                                                        std::shared_ptr<DravoLedManager> led,
                                                        IPCPage* ipc,
                                                        const dvapi::PhysicalDriveConfig& config,
                                                        const DriveServices& services,
                                                        const std::string& listed_controller_path = {})
    DRAVO_REQUIRES(service_lock);

struct DiskInventory;
// What kind of drive a GUID names and its device path (see the creation of drives).
int resolve_pd_guid(const std::string& guid, std::string& dev_path, int& pd_type,
                    const DiskInventory* inventory);
