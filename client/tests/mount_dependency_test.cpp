// `dravoctl update mount_dependency` as a process under a temporary root prefix, with
// stand-ins for systemctl (records its arguments, exits with SYSTEMCTL_STATUS) and dmsetup
// (a stripe-cache table for dm-0), and a stand-in server for the presence check.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/tests/dravoctl_run.h"
#include "client/tests/read_text.h"
#include "dravoapi_public_service.grpc.pb.h"
#include "platform/sim/testing/fresh_root.h"
#include "proto/ping_answer_mask.h"

namespace dravoctl::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kDropIn[] = "[Unit]\nBindsTo=dravo.service\nAfter=dravo.service\n";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class PingAnswer final : public dvapi::DravoAPIPublic::Service {
  grpc::Status Ping(grpc::ServerContext*, const dvapi::PingRequest* r, dvapi::PingReply* a) override {
    // The client sends a seed and expects it back combined with the mask, so a server that merely
    // echoes would not pass for the real one.
    a->set_seed(r->seed() ^ dvapi::PingAnswerMask);
    return grpc::Status::OK;
  }
};

class MountDependency : public sim_test::FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    linux_ = root_ / "linux";
    ::setenv("DRAVOCTL_ROOT", linux_.c_str(), 1);
    ::setenv("SYSTEMCTL_LOG", (root_ / "systemctl.log").c_str(), 1);
    ::setenv("SYSTEMCTL_STATUS", "0", 1);
    const fs::path bin = root_ / "bin";
    // One line is appended per call, so the log shows both the arguments and how often systemctl
    // ran. The status is read from the environment at each call, which lets a test change it
    // between runs.
    WriteFile(bin / "systemctl", "#!/bin/sh\necho \"$@\" >> \"$SYSTEMCTL_LOG\"\nexit $SYSTEMCTL_STATUS\n");
    // dm-0 names its backing device as 259:1, dm-1 as a relative path. For other devices nothing
    // is printed, yet the status is 0.
    WriteFile(bin / "dmsetup",
              "#!/bin/sh\n[ \"$1 $2\" = \"table /dev/dm-0\" ] && echo \"0 2097152 stripecache 8 259:1\"\n"
              "[ \"$1 $2\" = \"table /dev/dm-1\" ] && echo \"0 2097152 stripecache 8 ../../vd\"\n"
              "exit 0\n");
    fs::permissions(bin / "systemctl", fs::perms(0755));
    fs::permissions(bin / "dmsetup", fs::perms(0755));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    fs::create_directories(linux_ / "dev/disk/by-uuid");
    fs::create_directories(linux_ / "sys/dev/block");
    fs::create_directories(Units());
    // The uuid leads to dev/tvd0n1 by name only; no such device file is made.
    fs::create_symlink("../../tvd0n1", linux_ / "dev/disk/by-uuid/1c0ffee0");
    WriteFile(linux_ / "dev/dm-0", "");
    WriteFile(linux_ / "dev/nvme0n1", "");
    // This completes dm-0's chain: its table says 259:1, and the link for 259:1 ends in tvd1n1, a
    // virtual drive.
    fs::create_symlink("../../devices/virtual/block/tvd1n1", linux_ / "sys/dev/block/259:1");

    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. port_ holds it only after BuildAndStart, so no
    // run may be started earlier.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&ping_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override { server_->Shutdown(); }

  fs::path Units() const { return linux_ / "etc/systemd/system"; }
  // The unit name is the mount point with its slashes turned into "-": /mnt/vd/a becomes mnt-vd-a.
  fs::path DropIn(const std::string& unit) const { return Units() / (unit + ".mount.d/override.conf"); }
  void Fstab(const std::string& text) { WriteFile(linux_ / "etc/fstab", text); }
  std::string Reloads() const { return ReadText(root_ / "systemctl.log"); }

  Outcome Update(std::vector<std::string> args = {}) {
    // The subcommand goes in front and the port at the end, so a test's own arguments land between
    // them.
    args.insert(args.begin(), {"update", "mount_dependency"});
    args.insert(args.end(), {"--daemon-port", std::to_string(port_)});
    return RunDravoctl(args);
  }

  fs::path linux_;
  int port_ = 0;
  // Declared before server_, so it is destroyed after the server that refers to it.
  PingAnswer ping_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(MountDependency, VirtualDriveMountsAreBoundAndOthersAreNot) {
  // The lines cover a comment, a blank line, a virtual drive by uuid, one behind a device-mapper
  // table, a physical drive, and a uuid without a link. The last is passed over without an error.
  // Some lines have four fields, as the final two numbers are optional.
  Fstab("# the table\n\nUUID=1c0ffee0 /data ext4 defaults 0 2\n/dev/dm-0 /mnt/vd/a xfs noatime 0 0\n"
        "/dev/nvme0n1 /boot ext4 defaults\nUUID=gone /lost ext4 defaults\n");
  const Outcome run = Update();
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err,
            "Update mount dependency successfully.\n"
            "Update mount dependency Added mount point: /data successfully.\n"
            "Update mount dependency Added mount point: /mnt/vd/a successfully.\n");
  EXPECT_EQ(ReadText(DropIn("data")), kDropIn);
  // 7 bytes for "[Unit]", 22 for BindsTo and 20 for After, each with its newline, make 49.
  EXPECT_EQ(fs::file_size(DropIn("data")), 49u);
  EXPECT_EQ(fs::status(DropIn("data")).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(ReadText(DropIn("mnt-vd-a")), kDropIn);
  EXPECT_FALSE(fs::exists(Units() / "boot.mount.d"));
  // Two drop-ins were written, but systemd is reloaded once, after both.
  EXPECT_EQ(Reloads(), "daemon-reload\n");
}

// A table whose backing field is no major:minor counts as unreadable: the field does not
// steer the lookup out of /sys/dev/block onto a virtual drive's link.
TEST_F(MountDependency, ABackingFieldOtherThanMajorMinorIsNotFollowed) {
  WriteFile(linux_ / "dev/dm-1", "");
  // dm-1's field is "../../vd". Joined to sys/dev/block it would reach this link, whose target
  // looks like a virtual drive, so following it would add a drop-in.
  fs::create_symlink("devices/virtual/block/tvd2n1", linux_ / "sys/vd");
  Fstab("/dev/dm-1 /mnt/other xfs noatime 0 0\n");
  const Outcome run = Update();
  EXPECT_EQ(run.code, 0) << run.err;
  // An unreadable table is no error: the run succeeds and the mount is simply not bound.
  EXPECT_EQ(run.err, "Update mount dependency successfully.\n");
  EXPECT_FALSE(fs::exists(Units() / "mnt-other.mount.d"));
}

TEST_F(MountDependency, DropInsOfOthersStayAndStaleOnesGoWithTheirFolder) {
  Fstab("UUID=1c0ffee0 /mnt/my-data ext4 defaults\n");
  // One extra newline is enough to make the file someone else's, so it survives although fstab has
  // no /kept.
  WriteFile(DropIn("kept"), std::string(kDropIn) + "\n");  // 50 bytes: not ours
  WriteFile(DropIn("old"), kDropIn);
  // This one is the command's own and stale, but its folder also holds a foreign file, so only the
  // drop-in may go.
  WriteFile(DropIn("shared"), kDropIn);
  WriteFile(Units() / "shared.mount.d/other.conf", "[Unit]\n");

  const Outcome first = Update();
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(Has(first.err, "Added mount point: /mnt/my-data successfully.\n")) << first.err;
  // The path is worked out from the folder name, since fstab no longer mentions it.
  EXPECT_TRUE(Has(first.err, "Removed mount point: /old successfully.\n")) << first.err;
  EXPECT_TRUE(Has(first.err, "Removed mount point: /shared successfully.\n")) << first.err;
  EXPECT_FALSE(Has(first.err, "/kept")) << first.err;
  EXPECT_EQ(fs::file_size(DropIn("kept")), 50u);
  EXPECT_FALSE(fs::exists(Units() / "old.mount.d"));
  EXPECT_TRUE(fs::exists(Units() / "shared.mount.d/other.conf"));  // the folder is not empty
  EXPECT_FALSE(fs::exists(DropIn("shared")));

  // "-" does not come back: the drop-in reads as /mnt/my/data, goes, and comes again.
  const Outcome second = Update();
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.err,
            "Update mount dependency successfully.\n"
            "Update mount dependency Added mount point: /mnt/my-data successfully.\n"
            "Update mount dependency Removed mount point: /mnt/my/data successfully.\n");
  // The messages list the addition first, but the file exists at the end, so the removal must have
  // happened before the write.
  EXPECT_EQ(ReadText(DropIn("mnt-my-data")), kDropIn);
}

TEST_F(MountDependency, NoMountsStillReloadsAndJsonHasNullLists) {
  Fstab("/dev/nvme0n1 /boot ext4 defaults\n");
  const Outcome text = Update();
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.err, "Update mount dependency successfully.\n");
  // The reload happens even when no drop-in was added or removed.
  EXPECT_EQ(Reloads(), "daemon-reload\n");

  const Outcome json = Update({"--format", "json"});
  EXPECT_EQ(json.code, 0);
  // JSON goes to stdout, whereas the text messages are read from stderr.
  const nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_TRUE(j["Result"]["DependedMountPoints"].is_null()) << json.out;
  EXPECT_TRUE(j["Result"]["RemovedDependencies"].is_null()) << json.out;
}

TEST_F(MountDependency, TableErrorsWriteNothing) {
  WriteFile(DropIn("old"), kDropIn);
  struct Row {
    const char* table;  // nullptr: no /etc/fstab
    std::string message;
  };
  for (const Row& r :
       {Row{"# first\n/dev/tvd0n1 /data\n", "Syntax error at line 2: too few fields (2), at least 4 are expected"},
        Row{"/dev/tvd0n1 /data ext4 defaults x\n", "Syntax error at line 1: x is not a number"},
        Row{"/dev/tvd0n1 /data ext4 defaults 0 y\n", "Syntax error at line 1: y it not a number"},
        Row{nullptr, "open /etc/fstab: No such file or directory"}}) {
    // The previous row's table is cleared first, so the nullptr row really has none. Removing an
    // absent file does not throw.
    fs::remove(linux_ / "etc/fstab");
    if (r.table) Fstab(r.table);
    const Outcome run = Update();
    EXPECT_EQ(run.code, 2) << r.message;
    EXPECT_EQ(run.err, "Update mount dependency failed: " + r.message + "\n");
  }
  // This drop-in is stale and a good table would have it removed, so its survival shows that the
  // whole table is parsed before any file changes.
  EXPECT_TRUE(fs::exists(DropIn("old")));
  EXPECT_FALSE(fs::exists(Units() / "data.mount.d"));
  EXPECT_EQ(Reloads(), "");
}

TEST_F(MountDependency, AFailedReloadOrDropInEndsWithTwo) {
  Fstab("UUID=1c0ffee0 /data ext4 defaults\n/dev/dm-0 /srv ext4 defaults\n");
  ::setenv("SYSTEMCTL_STATUS", "1", 1);
  const Outcome reload = Update();
  EXPECT_EQ(reload.code, 2);
  // The drop-ins were written before the reload failed, so each is still reported as added while
  // the overall result is a failure.
  EXPECT_EQ(reload.err,
            "Update mount dependency failed: exit status 1\n"
            "Update mount dependency Added mount point: /data successfully.\n"
            "Update mount dependency Added mount point: /srv successfully.\n");

  ::setenv("SYSTEMCTL_STATUS", "0", 1);
  // The first run left a regular file here, which has to go before a folder can take its name.
  fs::remove(DropIn("data"));
  fs::create_directories(DropIn("data"));  // a folder where the file goes: it cannot be written
  const Outcome write = Update();
  EXPECT_EQ(write.code, 2);
  const std::string failure = "open /etc/systemd/system/data.mount.d/override.conf: Is a directory";
  // The overall line repeats the failure of the one mount; /srv is still handled after it.
  EXPECT_EQ(write.err,
            "Update mount dependency failed: " + failure + "\n"
            "Update mount dependency Added mount point: /data failed: " + failure + "\n"
            "Update mount dependency Added mount point: /srv successfully.\n");
  EXPECT_EQ(Reloads(), "daemon-reload\ndaemon-reload\n");  // the others still take effect
}

TEST_F(MountDependency, AnArgumentOrNoServerIsRefused) {
  // An empty table is valid, so neither refusal below can come from fstab.
  Fstab("");
  const Outcome extra = Update({"now"});
  EXPECT_EQ(extra.code, 3);
  EXPECT_TRUE(Has(extra.err, "Update mount dependency failed: Requires no argument")) << extra.err;
  // With the server stopped nothing answers on the port, and the presence check fails.
  server_->Shutdown();
  const Outcome stopped = Update();
  EXPECT_EQ(stopped.code, 9);
  EXPECT_TRUE(Has(stopped.err, "DRAVO service is not running")) << stopped.err;
  // Both refusals came before systemctl was called.
  EXPECT_EQ(Reloads(), "");
}

}  // namespace
}  // namespace dravoctl::testing
