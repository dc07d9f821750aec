// Every cut of a commit to the four members of a RAID5 group, in-process: the
// full product of the drives' cut points, each one state on every run.
//
// The commit (PD0's locate flag) runs uncut once while the driver keeps each
// drive's internal I/O with the bytes every write overwrote. A point (n0, n1,
// n2, n3) puts drive i back to its bytes after its first n_i I/O of the commit
// (a crash there loses what follows on it and nothing a completed write
// wrote), whatever order the drives' writers ran in, with dravo.conf as the
// commit left it (saved before any copy). Each point is then read as a fresh
// start reads it: the copies at rest, the restore's scan and its automatic
// choice, and the start's reader of copies over the file the crash left and
// over the restored one, each drive then checked as the start brings it up.
// Every record equals the state before or the one in flight (field by field
// apart from the epoch), past every last point the one in flight, and no
// member comes up offline.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "client/internal/subcmd/restore/config_choice.h"
#include "client/internal/subcmd/restore/config_scan.h"
#include "client/internal/windowslib/physical_drives.h"
#include "platform/nvml.h"
#include "platform/sim/machine/machine.h"
#include "server/core/tests/service_machine.h"
#include "server/drive/controller_config_copies.h"
#include "server/drive/meta_copy.h"
#include "server/store/tests/config_states.h"

namespace {

using service_test::kMembers;
using config_states::kBefore;
using config_states::kInFlight;
using config_states::kNeither;
namespace restore = dravoctl::subcmd::restore;

std::string controller(int i) { return "nvme" + std::to_string(i); }

// Each drive's recorded internal I/O and the point its image stands at: moved
// on by writing what a write wrote, back by writing what it overwrote.
class DriveCuts {
 public:
  void Add(std::vector<sim::DriveIo> ios, std::shared_ptr<sim::NvmeController> drive) {
    at_.push_back(ios.size());
    ios_.push_back(std::move(ios));
    drives_.push_back(std::move(drive));
  }
  void MoveTo(int drive, std::size_t n) {
    std::size_t& at = at_[drive];
    const std::vector<sim::DriveIo>& ios = ios_[drive];
    for (; at < n; ++at) Put(drive, ios[at].offset, ios[at].new_bytes);
    for (; at > n; --at) Put(drive, ios[at - 1].offset, ios[at - 1].old_bytes);
  }

 private:
  void Put(int drive, std::uint64_t offset, const std::string& bytes) {
    if (bytes.empty()) return;  // a flush
    EXPECT_EQ(drives_[drive]->image().write(offset, bytes.data(), bytes.size()), plat::ERROR_SUCCESS);
  }

  std::vector<std::vector<sim::DriveIo>> ios_;
  std::vector<std::size_t> at_;
  std::vector<std::shared_ptr<sim::NvmeController>> drives_;
};

// The group the commit goes to: PD0 restricted or not. A restricted drive's
// commit writes its locator first, at the end of the area its capacity gives.
struct Group {
  const char* name;
  std::uint64_t first_restricted;  // sectors; 0: the whole capacity
};

void PrintTo(const Group& group, std::ostream* out) { *out << group.name; }

// A commit's internal I/O on a drive: each slot's record, header and flush,
// and a restricted drive's locator. A write or flush lost or added fails the
// count before any point is walked.
std::size_t commit_io(bool restricted) {
  constexpr std::size_t kSlots = 2, kFlush = 1, kLocator = 1;
  return kSlots * (2 + kFlush) + (restricted ? kLocator : 0);
}

class CommitCutSweep : public service_test::ServiceMachineTest, public testing::WithParamInterface<Group> {
 protected:
  void SetUp() override {
    ServiceMachineTest::SetUp();
    if (HasFatalFailure()) return;
    // The group's four drives are the machine's only ones: every copy the
    // commit writes is cut, and the restore's scan reads no other disk.
    for (const int pulled : {service_test::kSpare, service_test::kFree})
      ASSERT_EQ(sim::Machine::get().set_controller_present(controller(pulled), false), 0);
    // The service starts NVML once per process; the reset GPU forgot an earlier test's start.
    ASSERT_EQ(plat::nvmlInit(), plat::NVML_SUCCESS);
    store_raid5_configuration(false, kMembers, GetParam().first_restricted);
  }

  // The commit uncut: the states before and in flight, the file it left and
  // each drive's I/O; the service's own shutdown commit is undone again.
  void RecordUncutCommit() {
    DravoService& service = make_service();
    ASSERT_EQ(service.Initialize(), 0);
    before_ = stored_config();
    const auto driver = sim::storage_driver();
    driver->record_internal_io(true);
    dvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(0);
    request.set_attr("locating");
    request.set_val("start");
    dvapi::PhysicalDriveEditReply reply;
    ASSERT_TRUE(service.PhysicalDriveEdit(request, reply).ok());
    const std::map<std::string, std::vector<sim::DriveIo>> commit = driver->recorded_internal_io();
    crash_left_ = conf_bytes();
    after_ = stored_config();
    ASSERT_TRUE(service.Shutdown());
    service_.reset();
    // The drives' state events are not judged here, and each would wait for
    // the event database's sync: from now on the database cannot open.
    restart_process_singletons();
    const std::filesystem::path events = plat::host_path(get_event_db_path());
    std::filesystem::remove(events);
    std::filesystem::create_directory(events);
    const std::map<std::string, std::vector<sim::DriveIo>> all = driver->recorded_internal_io();
    driver->record_internal_io(false);

    ASSERT_EQ(State(after_), kInFlight);
    ASSERT_NE(State(before_), kInFlight) << "the commit changed nothing";
    ASSERT_EQ(commit.size(), static_cast<std::size_t>(kMembers));
    for (int i = 0; i < kMembers; ++i) {
      const std::vector<sim::DriveIo>& ios = commit.at(controller(i));
      for (const sim::DriveIo& io : ios) ASSERT_EQ(io.old_bytes.size(), io.new_bytes.size());
      ASSERT_EQ(ios.size(), commit_io(Restricted(i))) << controller(i);
      counts_.push_back(ios.size());
      cuts_.Add(all.at(controller(i)), sim::Machine::get().controller(controller(i)));
      cuts_.MoveTo(i, ios.size());
    }
  }

  // Every point in turn, the last drive's cut moving fastest; stops at the
  // first point with a failure. The number of points walked.
  std::size_t ForEachPoint(const std::function<void(bool last)>& judge) {
    std::vector<std::size_t> point(kMembers, 0);
    std::size_t walked = 0;
    for (;;) {
      where_ = "cut after I/O (";
      bool last = true;
      for (int i = 0; i < kMembers; ++i) {
        cuts_.MoveTo(i, point[i]);
        where_ += (i ? ", " : "") + std::to_string(point[i]);
        last = last && point[i] == counts_[i];
      }
      where_ += ")";
      judge(last);
      ++walked;
      if (HasFailure()) return walked;
      int i = kMembers - 1;
      while (i >= 0 && point[i] == counts_[i]) point[i--] = 0;
      if (i < 0) return walked;
      ++point[i];
    }
  }

  // The points the layout gives: the product of each member's commit I/O + 1.
  std::size_t Points() const {
    std::size_t points = 1;
    for (int i = 0; i < kMembers; ++i) points *= commit_io(Restricted(i)) + 1;
    return points;
  }
  static bool Restricted(int member) { return member == 0 && GetParam().first_restricted != 0; }

  // The restore's scan of every point with the controllers handed to the OS,
  // as `restore config` hands them; each restored record kept for its start.
  void RestoreEveryPoint() {
    sim::Machine& machine = sim::Machine::get();
    for (int i = 0; i < kMembers; ++i) ASSERT_EQ(machine.set_owner(controller(i), sim::ControllerOwner::Inbox), 0);
    const auto disks = dravoctl::windowslib::EnumPhysicalDrives();
    ASSERT_TRUE(disks.ok());
    std::vector<restore::DevInfo> devices;
    for (const std::string& disk : disks.value) devices.push_back({0, disk});
    ASSERT_EQ(devices.size(), static_cast<std::size_t>(kMembers));
    const std::size_t walked = ForEachPoint([&](bool last) {
      const std::vector<restore::DravoConfigInfo> copies = restore::ScanConfigCopies(devices);
      ASSERT_FALSE(copies.empty()) << where_ << ": the restore finds no copy";
      const std::optional<std::size_t> chosen = restore::AutoChoice(copies);
      ASSERT_TRUE(chosen) << where_ << ": " << copies.size() << " copies found";
      const dvapi::DravoConfig& record = copies[*chosen].Config;
      const int state = State(record);
      EXPECT_NE(state, kNeither) << where_ << ", restored:" << Difference(record);
      if (last) {
        EXPECT_EQ(state, kInFlight) << where_ << ": the whole commit restored";
      }
      restored_.push_back(record.SerializeAsString());
    });
    if (!HasFailure()) {
      EXPECT_EQ(walked, Points());
    }
    for (int i = 0; i < kMembers; ++i) ASSERT_EQ(machine.set_owner(controller(i), sim::ControllerOwner::Dravo), 0);
  }

  // Each point at rest, then started from the file the crash left and from
  // the one its restore wrote.
  void StartEveryPoint() {
    ASSERT_NO_FATAL_FAILURE(MakeDrives());
    std::size_t index = 0;
    const std::size_t walked = ForEachPoint([&](bool last) {
      ExpectCopiesAtRest(last);
      const int kept = Start(crash_left_, "the file the crash left");
      const int restored = Start(restored_.at(index++), "the restored file");
      if (last) {
        EXPECT_EQ(kept, kInFlight) << where_ << ": the whole commit started";
        EXPECT_EQ(restored, kInFlight) << where_ << ": the whole commit restored and started";
      }
    });
    if (!HasFailure()) {
      EXPECT_EQ(walked, Points());
    }
    HoldServiceLock hold;
    drives_.clear();
  }

  // The members as a start makes them from its record, once for every point:
  // each drive object runs a S.M.A.R.T. worker whose first log read its end
  // waits for. Both states give each drive the same entry but for PD0's
  // locate flag, which no check of a copy reads; a drive a check marks
  // offline fails its point.
  void MakeDrives() {
    for (const auto& [pd_id, entry] : after_.pd_map_v3()) {
      dvapi::PhysicalDriveConfig before = before_.pd_map_v3().at(pd_id), after = entry;
      before.set_flags(before.flags() & ~dvapi::PDF_LOCATING);
      after.set_flags(after.flags() & ~dvapi::PDF_LOCATING);
      ASSERT_TRUE(google::protobuf::util::MessageDifferencer::Equals(before, after)) << "PD" << pd_id;
    }
    const auto led = DravoLedManager::instance(driver_);
    ipc_page_reset(page_);
    HoldServiceLock hold;  // no service: the drives are made under a lock of their own
    for (const auto& [pd_id, entry] : after_.pd_map_v3()) {
      drives_.push_back(CreatePhysicalDrive(driver_, nullptr, nullptr, led, &page_, entry, DriveServices{}));
      ASSERT_TRUE(drives_.back()) << "PD" << pd_id;
    }
  }

  // Each member holds a whole copy of one of the two states; past the last
  // point both its slots hold the one in flight.
  void ExpectCopiesAtRest(bool last) {
    for (const auto& drive : drives_) {
      const std::string at = where_ + ", PD" + std::to_string(drive->pd_id());
      const MetaPartReader read = [&drive](int part, void* buffer, std::uint64_t length) {
        return drive->ReadMetadataPart(part, buffer, length);
      };
      int whole = 0;
      for (const MetaSlot slot : {kFirstMetaSlot, kSecondMetaSlot}) {
        const std::optional<WholeCopy> copy = read_whole_copy(read, slot);
        if (!copy) {
          EXPECT_FALSE(last) << at << ": a slot is not whole after the whole commit";
          continue;
        }
        ++whole;
        const int state = State(copy->record);
        EXPECT_NE(state, kNeither) << at << Difference(copy->record);
        if (last) {
          EXPECT_EQ(state, kInFlight) << at << ": a slot is not in flight after the whole commit";
        }
      }
      EXPECT_GT(whole, 0) << at << ": no whole copy";
    }
  }

  // What a start keeps from `file` and the copies (the state), each member
  // then checked against it as the start brings the drive up: none offline.
  int Start(const std::string& file, const std::string& how) {
    std::ofstream(conf_file(), std::ios::binary | std::ios::trunc) << file;
    restart_process_singletons();
    ControllerConfigCopies copies(driver_);
    const std::shared_ptr<dvapi::DravoConfig> kept = get_config(&copies);
    EXPECT_TRUE(kept) << where_ << ", " << how << ": no record";
    if (!kept) return kNeither;
    const int state = State(*kept);
    EXPECT_NE(state, kNeither) << where_ << ", " << how << ":" << Difference(*kept);
    HoldServiceLock hold;
    for (const auto& drive : drives_) {
      (void)drive->CheckMetadata(kept->config_epoch(), kept->uuid_high(), kept->uuid_low());
      EXPECT_NE(drive->state(), dvapi::PDS_OFFLINE)
          << where_ << ", PD" << drive->pd_id() << ", " << how << ": comes up offline";
    }
    return state;
  }

  // Which of the two states a record holds, by content apart from the epoch.
  int State(const dvapi::DravoConfig& record) const {
    return config_states::state_of(Normal(record), Normal(before_), Normal(after_));
  }

  std::string Difference(const dvapi::DravoConfig& record) const {
    return config_states::difference(Normal(record), Normal(before_), Normal(after_));
  }

  static dvapi::DravoConfig Normal(dvapi::DravoConfig record) {
    record.clear_config_epoch();
    return record;
  }

  DriveCuts cuts_;
  std::vector<std::size_t> counts_;  // each drive's I/O of the commit
  std::string where_;
  std::string crash_left_;
  std::vector<std::string> restored_;  // by point, in the order walked
  IPCPage page_{};
  std::vector<std::shared_ptr<DravoPhysicalDrive>> drives_;
  dvapi::DravoConfig before_;
  dvapi::DravoConfig after_;
};

TEST_P(CommitCutSweep, EveryProductOfMemberCutsComesBackBothWays) {
  ASSERT_NO_FATAL_FAILURE(RecordUncutCommit());
  ASSERT_NO_FATAL_FAILURE(RestoreEveryPoint());
  ASSERT_NO_FATAL_FAILURE(StartEveryPoint());
  RecordProperty("points", static_cast<int>(Points()));
}

// 8 MiB of data a drive; PD0 restricted to 6 MiB.
INSTANTIATE_TEST_SUITE_P(Groups, CommitCutSweep,
                         testing::Values(Group{"FullSizeMembers", 0}, Group{"RestrictedFirstMember", 12288}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
