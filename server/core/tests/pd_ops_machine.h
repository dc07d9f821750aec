// The machine the physical-drive operation tests run on, rebuilt under a fresh
// root for every test, with an empty configuration and an initialised
// DravoService over the real layers. Each test may size its own machine; the
// default one has:
//   nvme0..nvme4 "nqn.test:pd0".."nqn.test:pd4"  72 MiB (8 MiB of data), inbox driver
//   scsi0 a 200 MiB SCSI disk, busy0 a SCSI disk with volume E:, boot the boot disk (C:).
// Drive retries sleep no time.
#pragma once

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nvml.h"
#include "platform/paths.h"
#include "platform/sim/driver/command_codes.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/core/dravo_service.h"
#include "server/base/tests/process_singletons_scope.h"
#include "server/core/tests/service_machine.h"
#include "server/drive/drive_clock.h"
#include "server/base/resource_update_notifier.h"
#include "server/hw/driver/driver_channel.h"
#include "server/hw/sys/install_paths.h"
#include "server/hw/tests/log_capture.h"
#include "server/store/event_db.h"

namespace pd_ops_test {

inline constexpr const char* kPdOpsMachine = R"(
storage_driver: {present: true}
nvme:
  defaults: {size: 72MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, timeout_ms: 3000}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:pd0"}
    - {id: nvme1, pci: "0000:22:00.0", slot: 2, serial: "S1", nqn: "nqn.test:pd1"}
    - {id: nvme2, pci: "0000:23:00.0", slot: 3, serial: "S2", nqn: "nqn.test:pd2"}
    - {id: nvme3, pci: "0000:24:00.0", slot: 4, serial: "S3", nqn: "nqn.test:pd3"}
    - {id: nvme4, pci: "0000:25:00.0", slot: 5, serial: "S4", nqn: "nqn.test:pd4"}
disks:
  - {id: boot, bus: sata, product: "Boot Disk", size: 256MiB, wwid: "naa.50014ee0d5a1b001"}
  - {id: scsi0, bus: scsi, product: "Data Disk", size: 200MiB, wwid: "naa.5000c500a0b1c201"}
  - {id: busy0, bus: scsi, product: "Busy Disk", size: 200MiB, wwid: "naa.5000c500a0b1c202"}
volumes:
  - {letter: C, guid: "{11111111-2222-3333-4444-555555555555}", disks: [boot]}
  - {letter: E, guid: "{66666666-7777-8888-9999-000000000000}", disks: [busy0]}
)";

inline std::string nqn(int i) { return "nqn.test:pd" + std::to_string(i); }
inline std::string controller_id(int i) { return "nvme" + std::to_string(i); }

class PdOpsTest : public sim_test::FreshRoot {
 protected:
  // The machine file of the test; the default GPU is added to it.
  virtual std::string machine_text() const { return kPdOpsMachine; }

  void SetUp() override {
    FreshRoot::SetUp();
    YAML::Node machine = YAML::Load(machine_text());
    machine["gpu"] = YAML::Load(std::string(sim::default_machine_text()))["gpu"];
    std::string error;
    ASSERT_EQ(sim::Machine::reset(YAML::Dump(machine), &error), 0) << error;
    ASSERT_EQ(sim::gpu().reset(machine["gpu"]), 0);
    // The service initialises NVML once a process; the new GPU needs it again.
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
    ASSERT_EQ(sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error), 0) << error;
    set_drive_clock({[](int) {}, [] { return std::int64_t{1000}; }, 1});
    singletons_ = std::make_unique<base_test::ProcessSingletonsScope>();
    start_service();
  }

  void TearDown() override {
    stop_service();
    singletons_.reset();
    set_drive_clock(default_drive_clock());
    if (HasFailure())
      for (const std::string& line : log_.lines()) std::cerr << line << "\n";
  }

  // A new service over the stored configuration, as a server start makes it.
  void start_service() {
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
    config_ = get_config();
    ASSERT_TRUE(config_);
    service_ = std::make_shared<DravoService>(driver_, config_, ResourceUpdateNotifier::GetInstance(), 8);
    ASSERT_EQ(service_->Initialize(), 0);
  }
  void stop_service() {
    if (service_) {
      EXPECT_TRUE(service_->Shutdown());
    }
    service_.reset();
    config_.reset();
    driver_.reset();
  }

  // PDCreate as the public API calls it.
  dvapi::PhysicalDriveCreateReply create(const std::vector<std::string>& devices,
                                         grpc::StatusCode expected = grpc::StatusCode::OK) {
    dvapi::PhysicalDriveCreateParameter parameter;
    for (const std::string& device : devices) {
      parameter.add_nvme_devs(device);
      parameter.add_pd_ids(-1);
    }
    dvapi::PhysicalDriveCreateReply reply;
    EXPECT_EQ(service_->PDCreate(parameter, reply).error_code(), expected);
    return reply;
  }
  dvapi::PhysicalDriveDeleteReply remove(const std::vector<std::uint32_t>& ids) {
    dvapi::PhysicalDriveDeleteParameter parameter;
    for (const std::uint32_t id : ids) parameter.add_pd_ids(id);
    dvapi::PhysicalDriveDeleteReply reply;
    EXPECT_TRUE(service_->DeletePD(parameter, reply).ok());
    return reply;
  }
  grpc::Status edit(int pd_id, const std::string& attr, const std::string& val) {
    dvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(pd_id);
    request.set_attr(attr);
    request.set_val(val);
    dvapi::PhysicalDriveEditReply reply;
    return service_->PhysicalDriveEdit(request, reply);
  }
  grpc::Status create_group(int mode, const std::vector<std::uint32_t>& pd_ids) {
    dvapi::DriveGroupCreateRequest request;
    request.set_mode(static_cast<dvapi::DriveGroupMode>(mode));
    for (const std::uint32_t id : pd_ids) request.add_pd_ids(id);
    dvapi::DriveGroupCreateReply reply;
    return service_->CreateDG(request, reply);
  }
  grpc::Status replace(int old_pd_id, const std::string& new_dev) {
    dvapi::PhysicalDriveReplaceRequest request;
    request.set_old_pd_id(old_pd_id);
    request.set_new_dev(new_dev);
    dvapi::PhysicalDriveReplaceReply reply;
    return service_->PDReplace(request, reply);
  }
  // GPU kicks so far.
  std::uint64_t kicks() { return DravoServiceTestAccess::page(*service_)->wanted_version; }
  DravoDriveGroup& group(int dg_id) DRAVO_REQUIRES(service_lock) {  // for a holder of the lock
    return *DravoServiceTestAccess::groups(*service_).at(dg_id);
  }
  dvapi::PhysicalDriveDetailInfo describe(int pd_id) {
    dvapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_id);
    dvapi::PhysicalDriveDescribeReply reply;
    EXPECT_TRUE(service_->PhysicalDriveDescribe(request, reply).ok());
    return reply.physical_drive_detail();
  }

  // dravo.conf as stored.
  static dvapi::DravoConfig stored_config() {
    std::ifstream in(plat::host_path(get_config_path()), std::ios::binary);
    dvapi::DravoConfig stored;
    stored.ParseFromString({std::istreambuf_iterator<char>(in), {}});
    return stored;
  }
  static std::string stored_bytes() {
    std::ifstream in(plat::host_path(get_config_path()), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The codes of the stored drive creation and deletion events, oldest first.
  static std::vector<std::int32_t> event_codes() {
    std::vector<EventRecord> records;
    EXPECT_EQ(DravoEventDB::instance()->list_events(0, ~0ull >> 1, 0, records), 0);
    std::vector<std::int32_t> codes;
    for (const EventRecord& record : records)
      if (record.event_type == 10007 || record.event_type == 10008) codes.push_back(record.event_type);
    return codes;
  }
  // The first 16 bytes of a drive's metadata area in its image: the header's magic when it holds a copy.
  std::string image_magic(const std::string& image, std::uint64_t sectors) const {
    std::ifstream in(root_ / "machine" / "images" / (image + ".img"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(sectors * 512));
    std::string bytes(16, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  static sim::ControllerOwner owner(int i) { return sim::Machine::get().owner(controller_id(i)); }
  static std::string disk_path(const std::string& id) {
    return sim::Machine::get().disk(id)->interface_path();
  }
  static int driver_commands(std::string_view name) {
    int count = 0;
    for (const sim::RecordedCommand& command : sim::storage_driver()->commands())
      if (sim::driver::command_name(command.code) == name) ++count;
    return count;
  }

  core_test::ShortServiceClock clock_;
  hw_test::LogCapture log_;
  std::unique_ptr<base_test::ProcessSingletonsScope> singletons_;
  DravoHandlePtr driver_;
  std::shared_ptr<dvapi::DravoConfig> config_;
  std::shared_ptr<DravoService> service_;
};

}  // namespace pd_ops_test
