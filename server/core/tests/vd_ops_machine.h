// The machine the virtual-drive operation tests run on: ten NVMe controllers
// of 1 GiB and a little more under the storage driver, the service
// initialised over them with the GPU module running, and on request the three
// groups made through CreateDG: DG0 RAID5 of nvme0-3 (12,288-byte rows), DG1
// RAID10 of nvme4-7, DG2 RAID1 of nvme8-9.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/nvml.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/driver/vd_disk.h"
#include "server/core/dravo_service.h"
#include "server/core/tests/service_machine.h"
#include "server/core/vd_disk_preparation.h"
#include "server/drive/tests/save_with_copies.h"
#include "server/hw/disks/disk_raw_io.h"
#include "server/core/config_records.h"
#include "server/store/config_store.h"
#include "server/store/event_db.h"

// The first-arrival flags and the preparations, as the disk-arrival handling reaches them.
struct VdOpsTestAccess {
  static bool write_cache_on_arrival(DravoService& s, int dg_id, int vd_id)
      DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(s);
    return s.inventory_.write_cache_on_arrival().count(stripe_cache_key(dg_id, vd_id)) != 0;
  }
  static bool clean_on_arrival(DravoService& s, int dg_id, int vd_id) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(s);
    return s.inventory_.clean_on_arrival().count(stripe_cache_key(dg_id, vd_id)) != 0;
  }
  // Every VD's disk path stored, as the disk-arrival handling stores it: a
  // lookup then opens no disk.
  static void store_disk_paths(DravoService& s) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(s);
    for (auto& [dg_id, dg] : s.inventory_.groups())
      for (auto& [vd_id, vd] : dg->vds()) vd.refresh_dev_path();
  }
  static void clean(DravoService& s, int dg_id, int vd_id) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(s);
    CleanVirtualDrive(*s.inventory_.groups().at(dg_id)->find_vd(vd_id));
  }
  static void enable_write_back(DravoService& s, int dg_id, int vd_id)
      DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(s);
    EnableWriteBackCache(*s.inventory_.groups().at(dg_id)->find_vd(vd_id));
  }
};

namespace vd_test {

inline constexpr int kDrives = 10;

// 1152 MiB namespaces: 1088 MiB of data in front of the metadata reserve, so
// a RAID1 group can hold a VD of 1 GiB. The images are sparse.
inline const std::string& vd_machine_text() {
  static const std::string text = [] {
    std::string yaml =
        "nvme:\n"
        "  defaults: {size: 1152MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, owner: dravo}\n"
        "  controllers:\n";
    for (int i = 0; i < kDrives; ++i)
      yaml += fmt::format(
          "    - {{id: nvme{0}, pci: \"0000:{1:02x}:00.0\", slot: {2}, serial: \"S{0}\", nqn: \"{3}\"}}\n",
          i, 0x21 + i, i + 1, service_test::nqn(i));
    return yaml + "storage_driver: {present: true}\n";
  }();
  return text;
}
inline constexpr int kRaid5 = 0;
inline constexpr int kRaid10 = 1;
inline constexpr int kRaid1 = 2;
inline constexpr std::uint64_t kBlock = 4096;

class VdMachineTest : public service_test::ServiceMachineTest {
 protected:
  const char* machine_text() const override { return vd_machine_text().c_str(); }

  void SetUp() override {
    ServiceMachineTest::SetUp();
    // The driver spreads VD I/O over as many CPU queues as the service was made for.
    sim::storage_driver()->knobs().set_cpu_count(8);
    // A reset GPU forgets NVML, which the service initialises once a process.
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
  }

  // Every drive configured and in no group, then the service started over them.
  void start_with_free_drives() {
    dvapi::DravoConfig config;
    config.set_uuid_high(0x1111);
    config.set_uuid_low(0x2222);
    config.set_config_ver(kConfigLayoutVersion);
    for (int i = 0; i < kDrives; ++i)
      ASSERT_EQ(config_add_pd(config, service_test::nqn(i), dvapi::PDT_NVME_PCI, 0, -1, 20000, 0,
                              500 + i),
                i);
    // The drives carry the configuration's copy, as drives the server configured do.
    auto led = DravoLedManager::instance(driver_);
    IPCPage page{};
    ipc_page_reset(page);
    PhysicalDriveMap drives;
    {
      HoldServiceLock hold;  // no service yet: the drives are made under a lock of their own
      for (int pd_id = 0; pd_id < kDrives; ++pd_id) {
        auto drive = CreatePhysicalDrive(driver_, nullptr, nullptr, led, &page,
                                         config.pd_map_v3().at(pd_id), DriveServices{});
        ASSERT_TRUE(drive);
        drives.emplace(drive->guid(), drive);
      }
    }
    ASSERT_EQ(drive_test::save_with_copies(config, drives), 0);
    drives.clear();
    restart_process_singletons();
    ASSERT_EQ(make_service().Initialize(), 0);
  }

  // The three groups, made as a client makes them.
  void create_groups() {
    create_group(dvapi::DGM_RAID5, {0, 1, 2, 3}, kRaid5);
    create_group(dvapi::DGM_RAID10, {4, 5, 6, 7}, kRaid10);
    create_group(dvapi::DGM_RAID1, {8, 9}, kRaid1);
  }

  void create_group(dvapi::DriveGroupMode mode, std::initializer_list<std::uint32_t> pd_ids,
                    int expected_id) {
    dvapi::DriveGroupCreateRequest request;
    request.set_mode(mode);
    for (const std::uint32_t id : pd_ids) request.add_pd_ids(id);
    dvapi::DriveGroupCreateReply reply;
    const grpc::Status status = service_->CreateDG(request, reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(reply.dg_id(), expected_id);
  }

  grpc::Status create_vd(int dg_id, std::uint64_t size, bool all_size = false,
                         bool force_clean = false, dvapi::VirtualDriveCreateReply* out = nullptr) {
    dvapi::VirtualDriveCreateRequest request;
    request.set_dg_id(dg_id);
    request.set_size(size);
    request.set_all_size(all_size);
    dvapi::VirtualDriveCreateReply reply;
    const grpc::Status status = service_->CreateVD(request, reply, force_clean);
    if (out) *out = reply;
    return status;
  }

  // Creates and expects OK; the new VD's id.
  int create_vd_ok(int dg_id, std::uint64_t size, bool force_clean = false) {
    dvapi::VirtualDriveCreateReply reply;
    const grpc::Status status = create_vd(dg_id, size, false, force_clean, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.vd_id();
  }

  grpc::Status delete_vds(std::uint32_t dg_id, std::vector<std::uint32_t> ids,
                          dvapi::VirtualDriveDeleteReply& reply, bool force = false) {
    dvapi::VirtualDriveDeleteRequest request;
    request.set_dg_id(dg_id);
    for (const std::uint32_t id : ids) request.add_vd_ids(id);
    request.set_force(force);
    return service_->DeleteVD(request, reply);
  }

  // For a holder of the service lock.
  DravoDriveGroup& group(int dg_id) DRAVO_REQUIRES(service_lock) {
    return *DravoServiceTestAccess::groups(*service_).at(dg_id);
  }
  DravoVirtualDrive& vd(int dg_id, int vd_id) DRAVO_REQUIRES(service_lock) {
    return *group(dg_id).find_vd(vd_id);
  }
  std::string vd_path(int dg_id, int vd_id) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(*service_);
    return vd(dg_id, vd_id).get_dev_path();
  }

  // The driver's started VD, or null.
  static const sim::DriverState::Vd* driver_vd(const sim::DriverState& state, std::uint32_t dg_id,
                                               std::uint32_t vd_id) {
    for (const auto& entry : state.vds)
      if (entry.dg_id == dg_id && entry.vd_id == vd_id) return &entry;
    return nullptr;
  }

  // The record of a VD in a fresh read of dravo.conf, or nothing.
  static std::optional<dvapi::VirtualDriveConfig> stored_vd(int dg_id, int vd_id) {
    const dvapi::DravoConfig config = stored_config();
    const auto dg = config.dg_map().find(dg_id);
    if (dg == config.dg_map().end()) return std::nullopt;
    const auto entry = dg->second.virtual_drives_map().find(vd_id);
    if (entry == dg->second.virtual_drives_map().end()) return std::nullopt;
    return entry->second;
  }

  // The stored events of `code`, oldest first.
  static std::vector<EventRecord> events(std::int32_t code) {
    std::vector<EventRecord> all;
    EXPECT_EQ(DravoEventDB::instance()->list_events(0, UINT64_MAX, 0, all), 0);
    std::vector<EventRecord> found;
    for (const EventRecord& record : all)
      if (record.event_type == code) found.push_back(record);
    return found;
  }

  sim::DiskState vd_disk_state(int dg_id, int vd_id) {
    return machine().disk_state(sim::driver::vd_disk_id(dg_id, vd_id));
  }
};

}  // namespace vd_test
