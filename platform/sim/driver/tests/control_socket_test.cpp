// `dravo-sim` drives this process's machine through the control socket.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "platform/sim/control/control_commands.h"
#include "platform/emulated_gpu.h"
#include "platform/sim/driver/tests/driver_fixture.h"

namespace sim::driver_test {
namespace {

// Runs the dravo-sim tool as a child process against the machine that lives in this test process,
// and checks both ends of the exchange: the tool's exit code and its two output streams, and the
// state or events a command leaves in the machine, the driver or the emulated GPU. SetUp builds
// the machine first and then starts a control server on its root, which answers the tool. The
// DRAVO_SIM_ROOT variable, inherited by the child, picks the machine that is asked. A second
// fixture swaps in a machine with an Opal drive.
struct ToolRun {
  int exit_code;
  std::string out, err;
};

class ControlSocket : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // The driver's first open in this process may already serve this root.
    std::string error;
    // The outcome is not asserted, because a server already on this root answers the tool as well.
    server_ = ControlServer::start(root_, control_commands(), &error);
  }

  // The words are pasted unquoted into a shell command line, so a blank that belongs to an
  // argument needs a backslash, and an empty string runs the tool with no arguments.
  ToolRun dravo_sim(const std::string& words) {
    const std::string err_file = (root_ / "stderr.txt").string();
    // popen hands back standard output alone, so standard error goes to a file, which the shell
    // truncates on every run.
    const std::string command = std::string(DRAVO_SIM_TOOL) + " " + words + " 2>" + err_file;
    ToolRun r{};
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[4096];
    // Reads to end of file before pclose, so a long output cannot leave the tool blocked on a full
    // pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
    const int status = ::pclose(p);
    // pclose gives a wait status, not an exit code. A tool killed by a signal becomes -1, which
    // matches no expected code.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(err_file);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }
  void write_file(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a tool run opens it.
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }

  std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlSocket, ListsTheMachineAndPlugsControllers) {
  // Asked for its effect: the query gives drv0 the slot 0 that the list must show below.
  slot_of("nqn.test:drv0");
  ToolRun r = dravo_sim("list");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("controller nvme1 nqn=nqn.test:drv1 owner=dravo present=yes\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("slot 0 nvme nqn.test:drv0 dg=-1 forwarding=no\n"), std::string::npos) << r.out;
  ASSERT_EQ(dravo_sim("unplug nvme1").exit_code, 0);
  EXPECT_FALSE(machine().controller_present("nvme1"));
  ASSERT_EQ(dravo_sim("plug nvme1").exit_code, 0);
  EXPECT_TRUE(machine().controller_present("nvme1"));
  ASSERT_EQ(dravo_sim("disk-removal scsi0").exit_code, 0);
  EXPECT_FALSE(machine().disk_state("scsi0").present);
  // next_event does not wait, so the removal has to be queued by the time the tool exits.
  EXPECT_TRUE(next_event(DeviceEvent::Kind::DiskRemoval));
}

TEST_F(ControlSocket, SetsDriverKnobsAndRaisesDriverEvents) {
  ASSERT_EQ(send(kDgCreate, dg_create(0, 4096, 1, {{0xFFFF, 1}})), plat::ERROR_SUCCESS);
  // Fails the next one use of the command with Win32 error 1117, which is ERROR_IO_DEVICE.
  ToolRun r = dravo_sim("fail IOCTL_DG_RESET 1 1117");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(send(kDgReset, u32_payload(0)), plat::ERROR_IO_DEVICE);
  ASSERT_EQ(dravo_sim("facts nqn.test:drv0 mdts=8 capacity=0").exit_code, 0);
  EXPECT_EQ(driver_->knobs().facts("nqn.test:drv0").mdts_pages, 8);
  // The shell receives two backslash-escaped blanks and keeps them as part of the last word; bare
  // blanks would be dropped.
  ASSERT_EQ(dravo_sim("driver-event removed nqn.test:drv0\\ \\ ").exit_code, 0);
  auto event = next_event(DeviceEvent::Kind::DriverCustom);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->custom_kind, kDriveRemoved);
  EXPECT_EQ(event->nqn, "nqn.test:drv0  ");  // trailing blanks as sent
  ASSERT_EQ(dravo_sim("power 7").exit_code, 0);
  event = next_event(DeviceEvent::Kind::Power);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->power_event, 7u);
}

TEST_F(ControlSocket, InjectsAFaultIntoTheRunningKernels) {
  ASSERT_EQ(dravo_sim("gpu-fault 0x2bd").exit_code, 0);
  EXPECT_EQ(plat::emu::injected_fault(), 0x2bd);
  // Zero clears the fault, so none is left set when the test ends.
  ASSERT_EQ(dravo_sim("gpu-fault 0").exit_code, 0);
  EXPECT_EQ(plat::emu::injected_fault(), 0);
}

TEST_F(ControlSocket, BadRequestsGetAnErrorLineAndAFailingExitCode) {
  // Exit code 1 is a request that was refused, 2 a call that never became one: no words at all, or
  // no machine to ask.
  struct Case {
    const char* words;
    int exit_code;
    const char* error;
  } cases[] = {
      {"frobnicate", 1, "dravo-sim: unknown command 'frobnicate' (help lists them)\n"},
      {"unplug", 1, "dravo-sim: usage: unplug <controller>\n"},
      {"unplug nvme9", 1, "dravo-sim: no controller 'nvme9'\n"},
      {"hold-writes nvme9 0", 1, "dravo-sim: no controller 'nvme9'\n"},
      {"held-writes", 1, "dravo-sim: usage: held-writes <controller>\n"},
      {"plug nvme0 elsewhere", 1, "dravo-sim: usage: plug <controller> [inbox]\n"},
      {"plug nvme0 inbox", 1, "dravo-sim: controller 'nvme0' is plugged in\n"},
      {"power suspend", 1, "dravo-sim: not a number: 'suspend'\n"},
      {"fail IOCTL_NOTHING 1 5", 1, "dravo-sim: no driver command 'IOCTL_NOTHING'\n"},
      {"slow IOCTL_DG_RESET soon", 1, "dravo-sim: not a number: 'soon'\n"},
      {"vd-read 0 0 0 1 out.bin", 1, "dravo-sim: no started virtual drive 0.0\n"},
      {"service stop", 1, "dravo-sim: the service control manager refused the control: 1062\n"},
      {"", 2, "usage: dravo-sim root | install | start-service <name> [args...] | <command> [words...]  (dravo-sim help lists the commands)\n"},
  };
  for (const Case& c : cases) {
    const ToolRun r = dravo_sim(c.words);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.words;
    EXPECT_EQ(r.err, c.error) << c.words;
  }
  ::setenv("DRAVO_SIM_ROOT", (root_ / "elsewhere").c_str(), 1);
  // From here to the restoring setenv the checks are EXPECT: a failing ASSERT would return early
  // and leave the variable pointing elsewhere.
  const ToolRun r = dravo_sim("list");
  EXPECT_EQ(r.exit_code, 2);
  // Finding the text at position 0 makes this a prefix check, which leaves the rest of the message
  // open.
  EXPECT_EQ(r.err.rfind("dravo-sim: no simulated machine serves ", 0), 0u) << r.err;
  const ToolRun help = dravo_sim("help");  // answered without a machine
  EXPECT_EQ(help.exit_code, 0) << help.err;
  for (const char* line : {"\n  vd-write <dg> <vd> <block> <file>", "\n  vd-flush <dg> <vd>", "pd-slot",
                           "\n  crash <command> <nth>"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line << help.out;
  ::setenv("DRAVO_SIM_ROOT", root_.c_str(), 1);
}

TEST_F(ControlSocket, WritesReadsAndVerifiesAVirtualDriveRange) {
  // Has to run before the first drive I/O, since it is what completes the driver's commands on
  // group 0.
  FakeGroupController gpu(prealloc_table(), 0, 4096);
  ASSERT_EQ(send(kDgCreate, dg_create(0, 4096, 1, {{0xFFFF, 1}})), plat::ERROR_SUCCESS);
  std::vector<std::uint8_t> echoed(392);
  // Virtual drive 0.0 starts at block 64 of the group and is 1024 blocks long.
  ASSERT_EQ(send(kVdCreate, vd_create(0, 0, 64, 1024, "nqn.test:vd"), echoed.data(), 392),
            plat::ERROR_SUCCESS);
  // Three whole blocks and 100 bytes, 12388 in all, so that the write ends inside a fourth block.
  std::string bytes(3 * 4096 + 100, '\0');
  // 251 does not divide 4096, so the pattern shifts from block to block (block 1 starts with 80,
  // not 0) and a misplaced block shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  write_file("in.bin", bytes);
  EXPECT_EQ(dravo_sim("vd-written 0 0").out, "0\n");
  ToolRun r = dravo_sim("vd-write 0 0 2 " + (root_ / "in.bin").string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(dravo_sim("vd-written 0 0").out, std::to_string(4 * 4096) + "\n");  // the last block padded
  // Block 2 of the drive is block 64 + 2 = 66 of the group. The padding after the 12388 bytes is
  // not compared.
  EXPECT_EQ(std::memcmp(gpu.data().data() + (64 + 2) * 4096, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(dravo_sim("vd-flush 0 0").exit_code, 0);
  r = dravo_sim("vd-verify 0 0 2 " + (root_ / "in.bin").string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Counts the file's 12388 bytes, not the 16384 written.
  EXPECT_EQ(r.out, std::to_string(bytes.size()) + " bytes match\n");
  // Flips one bit in the second block; the tool must report the position within the file, not on
  // the drive.
  bytes[5000] ^= 1;
  write_file("other.bin", bytes);
  r = dravo_sim("vd-verify 0 0 2 " + (root_ / "other.bin").string());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "dravo-sim: the drive differs from the file at byte 5000\n");
  ASSERT_EQ(dravo_sim("vd-read 0 0 2 1 " + (root_ / "out.bin").string()).exit_code, 0);
  std::ifstream out(root_ / "out.bin", std::ios::binary);
  const std::string read(std::istreambuf_iterator<char>(out), {});
  // The flipped byte 5000 lies beyond the first block, so bytes still holds what was written
  // there.
  EXPECT_EQ(read, bytes.substr(0, 4096));
}

class OpalControlSocket : public ControlSocket {
 protected:
  // The base SetUp builds the machine from this text. Only sed has an opal entry; bare is there
  // for the refusal.
  const char* machine_text() const override {
    return R"(
nvme:
  defaults: {size: 64MiB, io_queues: 4, queue_entries: 64, mdts_pages: 32, owner: dravo}
  controllers:
    - {id: sed, pci: "0000:21:00.0", slot: 1, serial: "SED", nqn: "nqn.test:sed", opal: {password: p}}
    - {id: bare, pci: "0000:23:00.0", slot: 2, serial: "BARE", nqn: "nqn.test:bare"}
)";
  }
};

TEST_F(OpalControlSocket, SetsTperKnobsAndListsItsMethods) {
  for (const char* words : {"opal sed delay 120", "opal sed named-values on", "opal sed status set 1",
                            "opal sed malformed short-headers"})
    ASSERT_EQ(dravo_sim(words).exit_code, 0) << words;
  OpalTper& tper = *machine().controller("sed")->tper();
  // A copy of the settings at this moment, so later commands are checked through a new call to
  // knobs().
  const OpalTper::Knobs knobs = tper.knobs();
  EXPECT_EQ(knobs.reply_delay, std::chrono::milliseconds(120));
  EXPECT_TRUE(knobs.sync_named_values);
  EXPECT_EQ(knobs.set_status, std::uint8_t{1});
  // Setting the general method status must leave the one for starting a session unset.
  EXPECT_FALSE(knobs.start_session_status);
  EXPECT_EQ(knobs.malformed, OpalTper::Malformed::ShortHeaders);
  ASSERT_EQ(dravo_sim("opal sed status clear").exit_code, 0);
  EXPECT_FALSE(tper.knobs().set_status);

  const std::uint8_t end_session[64] = {};
  // Goes straight to the TPer, past the driver, to give the method list one entry.
  tper.security_send(1, 0x07FE, end_session, sizeof end_session);
  EXPECT_EQ(dravo_sim("opal sed methods").out, "Other\n");
  ASSERT_EQ(dravo_sim("opal sed clear-methods").exit_code, 0);
  EXPECT_EQ(dravo_sim("opal sed methods").out, "");

  EXPECT_EQ(dravo_sim("opal bare delay 5").err, "dravo-sim: controller 'bare' has no TPer\n");
  EXPECT_EQ(dravo_sim("opal nope delay 5").err, "dravo-sim: no controller 'nope'\n");
  // 300 does not fit the one byte a status is kept in.
  EXPECT_EQ(dravo_sim("opal sed status set 300").err, "dravo-sim: a method status is 0 to 255\n");
  EXPECT_EQ(dravo_sim("opal sed malformed sideways").exit_code, 1);
}

}  // namespace
}  // namespace sim::driver_test
