// `dravoctl icreate` driven through a pseudo-terminal against a stand-in server that answers
// with the default machine's eight controllers (four on NUMA node 1) and records the create
// requests. Keys are sent as a terminal sends them: arrows as escape sequences, space, enter.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "dravoapi_public_service.grpc.pb.h"
#include "platform/sim/testing/fresh_root.h"
#include "proto/ping_answer_mask.h"

namespace dravoctl::testing {
namespace {

using namespace std::chrono_literals;
using grpc::ServerContext;
using grpc::Status;

// ESC [ B is the sequence a terminal sends for the down arrow.
constexpr char kDown[] = "\x1b[B";
// Enter arrives from a terminal as a carriage return, not a newline, so typed answers below end in
// \r as well.
constexpr char kEnter[] = "\r";

// Looks through all the text it is given. Unlike PtyRun::WaitFor it keeps no position, so a
// negative check on `output` covers everything read since the start.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class StandIn final : public dvapi::DravoAPIPublic::Service {
 public:
  Status Ping(ServerContext*, const dvapi::PingRequest* r, dvapi::PingReply* a) override {
    // The answer depends on the seed of each request, so a fixed reply would not do.
    a->set_seed(r->seed() ^ dvapi::PingAnswerMask);
    return Status::OK;
  }
  Status NVMeDriveList(ServerContext*, const dvapi::NVMeDriveListRequest*,
                       dvapi::NVMeDriveListReply* a) override {
    for (int i = 0; i < 8; ++i) {
      dvapi::NVMeDrive* d = a->add_nvme_drives();
      d->set_nqn("nqn.2024-01.com.dravo:sim-nvme-" + std::to_string(i));
      d->set_dev_path("/dev/nvme" + std::to_string(i));
      // The padding is deliberate: the tests expect the prompts to show the model with its
      // trailing spaces removed.
      d->set_model("Dravo Sim NVMe SSD   ");
      d->set_capacity(2ull << 30);
      d->set_numa_node(i < 4 ? 0 : 1);
      // Drive 5 sits on node 1, so a listing of that node must leave out a drive from its middle:
      // 4, 6 and 7 remain. `all_bound` leaves nothing to offer.
      d->set_binded(all_bound || i == 5);
    }
    return Status::OK;
  }
  Status PhysicalDriveCreate(ServerContext*, const dvapi::PhysicalDriveCreateRequest* r,
                             dvapi::PhysicalDriveCreateReply* a) override {
    Record(*r);
    for (int i = 0; i < r->nvme_devs_size(); ++i) {
      dvapi::PhysicalDriveCreateResult* pd = a->add_pds();
      pd->set_guid(r->nvme_devs(i));
      pd->set_pd_id(i);
      // A refusal belongs to one drive: the call still returns OK and the other results stay
      // successes, which lets a test see a partly failed creation.
      if (r->nvme_devs(i) == refused) {
        pd->set_code(6);
        pd->set_error_message("PD already exists");
      }
    }
    return Status::OK;
  }
  Status PhysicalDriveList(ServerContext*, const dvapi::PhysicalDriveListRequest*,
                           dvapi::PhysicalDriveListReply* a) override {
    for (int id : {0, 1, 2}) {
      dvapi::PhysicalDriveInfo* pd = a->add_physical_drives();
      pd->set_pd_id(id);
      pd->set_guid("nqn.2024-01.com.dravo:sim-nvme-" + std::to_string(id));
      pd->set_model("Dravo Sim NVMe SSD  ");
      // In 512-byte sectors this is 2147483648 bytes, the same size NVMeDriveList reports, but the
      // drive group prompt shows it as 2.1 GB where the physical drive prompt shows 2.0 GiB.
      pd->set_sector_num(4194304);
    }
    return Status::OK;
  }
  Status DriveGroupCreate(ServerContext*, const dvapi::DriveGroupCreateRequest* r,
                          dvapi::DriveGroupCreateReply*) override {
    // Recorded before the check, so a test can also inspect a request that was refused.
    Record(*r);
    if (r->pd_ids_size() < 3) return {grpc::StatusCode::INVALID_ARGUMENT, "RAID5 needs at least 3 drives"};
    return Status::OK;
  }
  Status DriveGroupList(ServerContext*, const dvapi::DriveGroupListRequest*,
                        dvapi::DriveGroupListReply* a) override {
    if (!with_group) return Status::OK;
    dvapi::DriveGroupAbstract* dg = a->add_drive_groups();
    dg->set_dg_id(0);
    dg->set_mode(dvapi::DGM_RAID5);
    // Total, free and used agree: 1000000 + 48576 = 1048576. At 4096 bytes a block they give the
    // 4.3 GB, 4.1 GB and 199 MB of the virtual drive prompt, and the free blocks give its default
    // size of 4096000000.
    dg->set_block_num(1048576);
    dg->set_free_block_num(1000000);
    dg->set_used_block_num(48576);
    return Status::OK;
  }
  Status VirtualDriveCreate(ServerContext*, const dvapi::VirtualDriveCreateRequest* r,
                            dvapi::VirtualDriveCreateReply* a) override {
    Record(*r);
    a->set_vd_id(0);
    return Status::OK;
  }

  // Keeps only the latest request, as one line of text. Fields without presence are left out at
  // their default value, so dg_id 0 does not show, while a 0 inside a repeated field such as
  // pd_ids does.
  template <class M>
  void Record(const M& m) {
    // Handlers run on the server's threads while the test reads through Request() on its own.
    std::lock_guard<std::mutex> lock(mutex);
    request = m.ShortDebugString();
  }
  std::string Request() {
    std::lock_guard<std::mutex> lock(mutex);
    return request;
  }

  bool all_bound = false;
  bool with_group = true;
  std::string refused;
  std::mutex mutex;
  std::string request;
};

// dravoctl on the slave side of a pseudo-terminal (all three streams).
class PtyRun {
 public:
  explicit PtyRun(const std::vector<std::string>& args) {
    // The child gets the slave side as its standard streams and as its controlling terminal, so
    // control characters written to the master can act as they would from a keyboard.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(DRAVOCTL)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(DRAVOCTL, argv.data());
      ::_exit(127);
    }
  }
  ~PtyRun() {
    // Finish() sets pid_ to -1, so this reaps the child only when a failed ASSERT left the test
    // before its own call.
    if (pid_ > 0) Finish();
  }

  // Reads until `text` shows after what earlier waits consumed.
  bool WaitFor(const std::string& text) {
    // One deadline covers the whole wait, however many reads it takes.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (output.find(text, seen_) == std::string::npos) {
      // A poll that brings nothing within 100 ms does not fail the wait; only the deadline does.
      if (std::chrono::steady_clock::now() > until || !ReadSome(100)) {
        if (std::chrono::steady_clock::now() > until) return false;
      }
    }
    // Moving past the match makes the next wait need newer text, so a prompt seen earlier cannot
    // satisfy it. `output` itself stays whole for Has().
    seen_ = output.find(text, seen_) + text.size();
    return true;
  }
  // Keys should follow a WaitFor() on the prompt they answer, so the program is already asking
  // when they arrive. The ASSERT leaves only this function, not the test.
  void Send(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  int Finish() {
    // Output is drained before the wait because a child blocked on a full terminal buffer would
    // never exit. Reading stops when the terminal ends or after five seconds of silence.
    while (ReadSome(5000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::tcgetattr(master_, &left);
    ::close(master_);
    // Death by a signal gives -1, which no exit code can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string output;
  termios left{};  // the terminal's settings as the program left them

 private:
  bool ReadSome(int timeout_ms) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    // Once the slave side has no holder left, Linux fails this read with EIO instead of returning
    // 0; both count as the end. The caller cannot tell that from a timeout.
    if (n <= 0) return false;
    output.append(buf, size_t(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  size_t seen_ = 0;
};

class ICreate : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; BuildAndStart() stores it in port_, so Start()
    // works only after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&server_);
    grpc_ = builder.BuildAndStart();
    ASSERT_NE(grpc_, nullptr);
  }
  void TearDown() override { grpc_->Shutdown(); }

  // Wraps the arguments: {"pd", "-f"} runs as icreate pd -f --daemon-port followed by the port.
  std::unique_ptr<PtyRun> Start(std::vector<std::string> args) {
    args.insert(args.begin(), "icreate");
    args.insert(args.end(), {"--daemon-port", std::to_string(port_)});
    return std::make_unique<PtyRun>(args);
  }

  // Declared before grpc_ and so destroyed after it: the service must outlive the server it is
  // registered with.
  StandIn server_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> grpc_;
};

TEST_F(ICreate, PhysicalDrivesOfOneNumaNodeAreOfferedAndCreated) {
  auto run = Start({"pd", "--numa-node", "1"});
  ASSERT_TRUE(run->WaitFor("Choose one or more NVMe devices:")) << run->output;
  // Drive 7 is the last row offered, so once it shows, the rows above it have been read and the
  // absence checks below mean something.
  ASSERT_TRUE(run->WaitFor("NUMA:1, Device Path:/dev/nvme7, NQN/WWID:nqn.2024-01.com.dravo:sim-nvme-7, "
                           "Model:Dravo Sim NVMe SSD, Capacity:2.0 GiB"))
      << run->output;
  EXPECT_FALSE(Has(run->output, "/dev/nvme0,")) << run->output;  // node 0
  EXPECT_FALSE(Has(run->output, "/dev/nvme5,")) << run->output;  // bound already
  // Space marks the row under the cursor. The rows are drives 4, 6 and 7, so one step down marks 4
  // and 6.
  run->Send(std::string(" ") + kDown + " " + kEnter);
  ASSERT_TRUE(run->WaitFor("Create new physical drive now? (y/N)")) << run->output;
  run->Send("yes\r");
  EXPECT_EQ(run->Finish(), 0) << run->output;
  EXPECT_TRUE(Has(run->output, "PD0 (nqn.2024-01.com.dravo:sim-nvme-4) successfully.")) << run->output;
  EXPECT_TRUE(Has(run->output, "PD1 (nqn.2024-01.com.dravo:sim-nvme-6) successfully.")) << run->output;
  EXPECT_EQ(server_.Request(),
            R"(nvme_devs: "nqn.2024-01.com.dravo:sim-nvme-4" nvme_devs: "nqn.2024-01.com.dravo:sim-nvme-6")");
}

TEST_F(ICreate, PhysicalDriveAnswersAndRefusals) {
  {
    auto run = Start({"physical_drive"});
    ASSERT_TRUE(run->WaitFor("Choose one or more NVMe devices:"));
    run->Send(std::string(" ") + kEnter);
    ASSERT_TRUE(run->WaitFor("(y/N)"));
    run->Send("no\r");
    EXPECT_EQ(run->Finish(), 1);
    EXPECT_TRUE(Has(run->output, "failed: operation canceled")) << run->output;
  }
  {
    auto run = Start({"pd"});
    ASSERT_TRUE(run->WaitFor("Choose one or more NVMe devices:"));
    run->Send(kEnter);  // nothing marked
    EXPECT_EQ(run->Finish(), 1);
    EXPECT_TRUE(Has(run->output, "failed: operation canceled")) << run->output;
  }
  server_.refused = "nqn.2024-01.com.dravo:sim-nvme-1";
  {
    auto run = Start({"pd", "-f"});
    ASSERT_TRUE(run->WaitFor("Choose one or more NVMe devices:"));
    run->Send(std::string(" ") + kDown + " " + kEnter);
    ASSERT_TRUE(run->WaitFor("(y/N)"));
    run->Send("y\r");
    // The parent sees only the low byte of an exit code: 1001 = 3 * 256 + 233, so 233 arrives.
    EXPECT_EQ(run->Finish(), 1001 & 0xff);
    EXPECT_TRUE(Has(run->output, "PD0 (nqn.2024-01.com.dravo:sim-nvme-0) successfully.")) << run->output;
    EXPECT_TRUE(Has(run->output, "nqn.2024-01.com.dravo:sim-nvme-1 failed: PD already exists")) << run->output;
    EXPECT_TRUE(Has(run->output, "failed: Failed to create some PDs")) << run->output;
    EXPECT_TRUE(Has(server_.Request(), "door_bell_forward: true")) << server_.Request();
  }
  server_.all_bound = true;
  {
    auto run = Start({"pd"});
    EXPECT_EQ(run->Finish(), 1);
    EXPECT_TRUE(Has(run->output, "failed: No available NVMe drives")) << run->output;
    EXPECT_FALSE(Has(run->output, "? ")) << run->output;  // before any prompt
  }
}

TEST_F(ICreate, DriveGroupOfTheChosenModeAndDrives) {
  {
    auto run = Start({"dg"});
    ASSERT_TRUE(run->WaitFor("RAID0\r\n  RAID1\r\n  RAID10\r\n  RAID5\r\n  RAID6")) << run->output;
    // Three steps down from RAID0 pass RAID1 and RAID10 and land on RAID5.
    run->Send(std::string(kDown) + kDown + kDown + kEnter);
    ASSERT_TRUE(run->WaitFor("Drive group RAID mode: RAID5")) << run->output;
    ASSERT_TRUE(run->WaitFor("PD ID:2, NQN/WWID:nqn.2024-01.com.dravo:sim-nvme-2, Model:Dravo Sim NVMe SSD, "
                             "Capacity:2.1 GB"))
        << run->output;
    run->Send(std::string(" ") + kDown + " " + kDown + " " + kEnter);
    ASSERT_TRUE(run->WaitFor("Create new drive group now? (y/N)"));
    run->Send("yes\r");
    EXPECT_EQ(run->Finish(), 0) << run->output;
    EXPECT_TRUE(Has(run->output, "DG0 successfully.")) << run->output;
    EXPECT_EQ(server_.Request(), "pd_ids: 0 pd_ids: 1 pd_ids: 2 mode: DGM_RAID5");
  }
  {
    auto run = Start({"dg"});
    ASSERT_TRUE(run->WaitFor("Drive group RAID mode:"));
    run->Send(std::string(kDown) + kDown + kDown + kEnter);
    ASSERT_TRUE(run->WaitFor("Choose one or more physical drives:"));
    // Marking nothing does not cancel here as it does for physical drives: the confirmation still
    // comes, and the refusal is the server's.
    run->Send(kEnter);
    ASSERT_TRUE(run->WaitFor("(y/N)"));
    run->Send("yes\r");
    EXPECT_EQ(run->Finish(), 3);
    EXPECT_TRUE(Has(run->output, "failed: RAID5 needs at least 3 drives")) << run->output;
    EXPECT_EQ(server_.Request(), "mode: DGM_RAID5");
  }
}

TEST_F(ICreate, VirtualDriveSizeAnswers) {
  struct Row {
    std::string answer;
    int code;
    std::string size;  // the request's size field; empty: no request
    std::string line;
  };
  // An empty answer takes the offered default, GB counts in powers of ten and GiB in powers of
  // two, and spaces around an answer are ignored.
  for (const Row& r : {Row{"", 0, "4096000000", "VD0 in DG0 successfully."},
                       Row{"1GB", 0, "1000000000", "VD0 in DG0 successfully."},
                       Row{" 1GiB ", 0, "1073741824", "VD0 in DG0 successfully."},
                       Row{"0", 2, "", "in DG0 failed: VD size MUST greater than 0"},
                       Row{"1 parsec", 2, "", "in DG0 failed: unhandled size name: parsec"}}) {
    // Without this, a rejected answer would show the request of the row before it.
    server_.request.clear();
    auto run = Start({"vd"});
    ASSERT_TRUE(run->WaitFor("DG ID: 0, Mode: DGM_RAID5, VD Num: 0, Capacity: 4.3 GB, Free: 4.1 GB, Used: 199 MB"))
        << run->output;
    run->Send(kEnter);
    ASSERT_TRUE(run->WaitFor("Virtual drive size (default: 4096000000):")) << run->output;
    run->Send(r.answer + "\r");
    // A rejected size ends the program before the confirmation, so there is no prompt to wait for.
    if (r.code == 0) {
      ASSERT_TRUE(run->WaitFor("Create new virtual drive now? (y/N)")) << run->output;
      run->Send("y\r");
    }
    EXPECT_EQ(run->Finish(), r.code) << r.answer << run->output;
    EXPECT_TRUE(Has(run->output, r.line)) << run->output;
    EXPECT_EQ(server_.Request(), r.size.empty() ? "" : "size: " + r.size) << r.answer;  // dg_id 0
  }
  server_.with_group = false;
  auto run = Start({"vd"});
  EXPECT_EQ(run->Finish(), 3);
  EXPECT_TRUE(Has(run->output, "failed: no options to choose from")) << run->output;
}

TEST_F(ICreate, CtrlCIsAnErrorAndTheTerminalComesBack) {
  auto run = Start({"dg"});
  ASSERT_TRUE(run->WaitFor("Drive group RAID mode:"));
  run->Send("\x03");
  // A code of 2 shows the program handled the key and exited by itself; dying from the signal
  // would give -1.
  EXPECT_EQ(run->Finish(), 2);
  EXPECT_TRUE(Has(run->output, "failed: interrupt")) << run->output;
  // `left` is filled in by Finish(), so it can be read only after that call. All three flags must
  // be set again: echo, line editing and signal keys.
  EXPECT_EQ(run->left.c_lflag & (ECHO | ICANON | ISIG), tcflag_t(ECHO | ICANON | ISIG));
}

}  // namespace
}  // namespace dravoctl::testing
