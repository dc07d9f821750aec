// The core the read and settings operations are tested on: the service
// machine with a stored configuration of four PDs, DG0 a RAID5 of nvme0-2
// with one VD and DG1 a RAID0 of nvme3, both clean (no initialisation), started with the real store, event
// log, CC manager and GPU module. Other layouts are stored the same way.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/tests/service_machine.h"
#include "server/drive/tests/save_with_copies.h"
#include "server/store/versions.h"

namespace misc_test {

using service_test::nqn;
using Access = DravoServiceTestAccess;

struct GroupSpec {
  int mode;
  std::vector<int> members;  // controller indexes
  int vds = 0;
};

inline const std::vector<GroupSpec> kFixtureGroups{{dvapi::DGM_RAID5, {0, 1, 2}, 1},
                                                   {dvapi::DGM_RAID0, {3}, 0}};

class MiscOpsTest : public service_test::ServiceMachineTest {
 protected:
  // dravo.conf and the members' copies: PDs 0 .. pd_count-1 on nvme0.., the
  // groups with ids in list order, and spares (controller index -> the DG ids
  // it serves, -1 global). `adjust` changes the record before it is saved.
  void store_groups(int pd_count, const std::vector<GroupSpec>& groups,
                    const std::map<int, std::set<int>>& spares = {},
                    const std::function<void(dvapi::DravoConfig&)>& adjust = {}) {
    dvapi::DravoConfig config;
    config.set_uuid_high(0x1111);
    config.set_uuid_low(0x2222);
    config.set_config_ver(kConfigLayoutVersion);
    config.set_dravo_ver(static_cast<std::uint64_t>(parse_running_version()));  // not upgraded at start
    for (int i = 0; i < pd_count; ++i)
      ASSERT_EQ(config_add_pd(config, nqn(i), dvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 500 + i), i);
    auto led = DravoLedManager::instance(driver_);
    IPCPage page{};
    ipc_page_reset(page);
    HoldServiceLock hold;  // no service yet: the drives are made under a lock of their own
    PhysicalDriveMap drives;
    for (int pd_id = 0; pd_id < pd_count; ++pd_id) {
      auto drive = CreatePhysicalDrive(driver_, nullptr, nullptr, led, &page,
                                       config.pd_map_v3().at(pd_id), DriveServices{});
      ASSERT_TRUE(drive);
      drives.emplace(drive->guid(), drive);
    }
    for (std::size_t dg_id = 0; dg_id < groups.size(); ++dg_id) {
      PhysicalDriveList members;
      for (const int i : groups[dg_id].members) {
        drives.at(nqn(i))->join_dg(static_cast<int>(dg_id), false);
        members.push_back(drives.at(nqn(i)));
      }
      const dvapi::DriveGroupConfig group =
          config_add_dg(config, groups[dg_id].mode, dvapi::DGIT_FORCE_CLEAN, members);
      ASSERT_EQ(group.dg_id(), static_cast<int>(dg_id));
      DravoDriveGroup dg(group.dg_id(), groups[dg_id].mode, group.block_num(), members, &page,
                         driver_, group.flags(), group.uuid(), 0, group.rebuild_speed(), DriveServices{});
      const std::uint64_t size = dg.align_vd_blocks(dg.free_blocks() * 4096 / 3);
      for (int v = 0; v < groups[dg_id].vds; ++v)
        ASSERT_TRUE(config_add_vd(config, dg, dg.used_blocks() + v * size, size));
    }
    for (const auto& [index, dg_ids] : spares)
      for (const int dg_id : dg_ids) (*config.mutable_hotspares())[dg_id].add_pd_guids(nqn(index));
    if (adjust) adjust(config);
    ASSERT_EQ(drive_test::save_with_copies(config, drives), 0);
    drives.clear();
    restart_process_singletons();
  }

  DravoService& started(const std::vector<GroupSpec>& groups = kFixtureGroups, int pd_count = 4) {
    store_groups(pd_count, groups);
    DravoService& service = make_service();
    EXPECT_EQ(service.Initialize(), 0);
    return service;
  }

  // A core whose start failed: no GPU.
  DravoService& failed_start() {
    use_server_settings({.tcc = false, .hags = false});
    EXPECT_EQ(sim::gpu().reset(YAML::Node()), 0);
    DravoService& service = make_service();
    EXPECT_EQ(service.Initialize(), -22);
    return service;
  }

  std::uint64_t dg_uuid(DravoService& service, int dg_id) DRAVO_EXCLUDES(service_lock) {
    HoldServiceLock hold(service);
    return Access::groups(service).at(dg_id)->uuid();
  }
};

inline void expect_status(const grpc::Status& status, grpc::StatusCode code, const std::string& text) {
  EXPECT_EQ(status.error_code(), code) << status.error_message();
  EXPECT_EQ(status.error_message(), text);
}

}  // namespace misc_test
