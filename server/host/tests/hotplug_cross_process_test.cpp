// Drives pulled by a process other than the server's: the server's machine
// takes each change over from the shared state, and the core hot-removes each
// drive once. The server runs as the service on the test's own port.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "dravoapi_public_service.grpc.pb.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/testing/fresh_root.h"
#include "server/host/api_probe.h"
#include "server/host/tests/port_lock.h"
#include "server/host/tests/server_process.h"
#include "server/host/tests/started_service.h"
#include "server/host/tests/test_port.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kHotPlugged = 10009;
constexpr std::uint64_t kHotRemoved = 10010;

class CrossProcessHotplug : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    ASSERT_EQ(std::system((std::string(DRAVO_SIM_TOOL) + " install >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((std::string(DRAVO_SERVER_PROGRAM) + " install >/dev/null").c_str()), 0);
    public_ = dvapi::DravoAPIPublic::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }

  static std::unique_ptr<grpc::ClientContext> call_context() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + 60s);
    return context;
  }

  // Four NVMe members of a RAID5 group, and the SCSI disk as a drive of no group (PD4).
  void CreateDrives() {
    dvapi::SCSIDriveListReply scsi;
    ASSERT_TRUE(public_->SCSIDriveList(call_context().get(), {}, &scsi).ok());
    std::string wwid;
    for (const auto& d : scsi.scsi_drives())
      if (!d.is_root()) wwid = d.wwid();
    ASSERT_FALSE(wwid.empty());
    dvapi::PhysicalDriveCreateRequest pds;
    for (int i = 0; i < 4; ++i) pds.add_nvme_devs("nqn.2024-01.com.dravo:sim-nvme-" + std::to_string(i));
    pds.add_nvme_devs(wwid);
    dvapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(public_->PhysicalDriveCreate(call_context().get(), pds, &created).ok());
    ASSERT_EQ(created.pds_size(), 5);
    for (const auto& pd : created.pds()) ASSERT_EQ(pd.code(), 0) << pd.error_message();

    dvapi::DriveGroupCreateRequest dg;
    for (int i = 0; i < 4; ++i) dg.add_pd_ids(i);
    dg.set_mode(dvapi::DGM_RAID5);
    dvapi::DriveGroupCreateReply group;
    const grpc::Status status = public_->DriveGroupCreate(call_context().get(), dg, &group);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  // How many events of `type` each drive has.
  std::map<std::string, int> DriveEvents(std::uint64_t type) {
    dvapi::EventListRequest request;
    request.set_endtime(std::uint64_t{1} << 62);
    dvapi::EventListReply reply;
    EXPECT_TRUE(public_->EventList(call_context().get(), request, &reply).ok());
    std::map<std::string, int> per_drive;
    for (const auto& e : reply.event_list())
      if (e.event_type() == type) ++per_drive[e.event_keys().at("pd_id")];
    return per_drive;
  }

  const int port_ = host_test::test_port();
  host_test::PortLock port_lock_{port_};
  std::unique_ptr<dvapi::DravoAPIPublic::Stub> public_;
};

TEST_F(CrossProcessHotplug, AMemberControllerAndTheScsiDiskPulledHereAreHotRemovedOnceEach) {
  host_test::StartedService server;
  ASSERT_TRUE(server.Start(port_)) << server.tool_output();
  ASSERT_TRUE(wait_for_ping(port_, 60s)) << host_test::server_log();
  ASSERT_EQ(host_test::port_listener_problem(port_, server.pid()), "");
  CreateDrives();

  sim::Machine& here = sim::Machine::get();  // this process's own, on the server's root
  ASSERT_EQ(here.set_controller_present("nvme1", false), 0);
  ASSERT_EQ(here.set_disk_present("scsi0", false), 0);
  const std::map<std::string, int> once = {{"1", 1}, {"4", 1}};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (DriveEvents(kHotRemoved) != once && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(DriveEvents(kHotRemoved), once) << host_test::server_log();
  // Plugged back: their arrivals follow the removals on the same paths, so a
  // second delivery of a removal would have come before they are seen.
  ASSERT_EQ(here.set_controller_present("nvme1", true), 0);
  ASSERT_EQ(here.set_disk_present("scsi0", true), 0);
  while (DriveEvents(kHotPlugged) != once && std::chrono::steady_clock::now() < deadline + 30s)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(DriveEvents(kHotPlugged), once) << host_test::server_log();
  EXPECT_EQ(DriveEvents(kHotRemoved), once);

  EXPECT_TRUE(server.Stop(60s)) << server.tool_output() << host_test::server_log();
}

}  // namespace
