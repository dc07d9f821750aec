// A Linux root with md arrays of boot drives, for the md functions and dravoctl: the sysfs
// files of each array and NVMe drive, the by-id links, /etc/dravo/dravo_md.conf, and a
// stand-in mdadm on PATH that prints the array's stored "-Y" report.
//
//   MdFixture md(root);                       // sets DRAVOCTL_ROOT and PATH
//   md.Nvme("nvme0n1", "nqn.boot:0");
//   md.Array({"md127", "3f1c-a", {{"nvme0n1p2", "in_sync"}}});
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dravoapi_private.pb.h"

namespace dravoctl::testing {

// These types describe md arrays as plain text values, and the fixture turns them into the files
// that the code under test reads. Its constructor must run before that code, because it points
// DRAVOCTL_ROOT and PATH at the tree for the whole process and does not restore them. Later calls
// only add or overwrite files, so one root can hold several arrays and drives. Configurations are
// built in memory first and written separately, which lets a test change one before saving it.
struct MdMember {
  std::string device;  // "nvme0n1p2"; empty: the rd link is missing
  std::string state;
  // "none" means no recovery is under way. With a number here, even "0", the tests expect an
  // "in_sync" member to be reported as rebuilding.
  std::string recovery_start = "none";
};

// Tests fill this by position, so the field order matters. The defaults describe an idle, healthy
// array.
struct MdArray {
  std::string name;  // "md127"
  std::string uuid;
  std::vector<MdMember> members;
  std::string array_state = "clean";
  std::string degraded = "0";
  std::string sync_completed = "none";
  // Counted in 512-byte sectors as in sysfs: 2048 is 1 MiB.
  std::string size_sectors = "2048";
};

class MdFixture {
 public:
  explicit MdFixture(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "sys/block");
    const std::filesystem::path bin = root_ / "stand-in-bin";
    std::filesystem::create_directories(bin);
    // The fifth argument's base name picks the report: "/dev/md127" reads mdadm-reports/md127.
    // Other options or a missing report end with status 1, which is how a test provokes a failed
    // query.
    Write(bin / "mdadm",
          "#!/bin/sh\n"
          "report=\"$DRAVOCTL_ROOT/mdadm-reports/$(basename \"$5\")\"\n"
          "[ \"$1 $2 $3 $4\" = \"--misc --query --detail -Y\" ] && [ -f \"$report\" ] || exit 1\n"
          "cat \"$report\"\n");
    std::filesystem::permissions(bin / "mdadm", std::filesystem::perms(0755));
    ::setenv("DRAVOCTL_ROOT", root_.c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  void Nvme(const std::string& name, const std::string& nqn) {
    Write(root_ / "sys/block" / name / "device/subsysnqn", nqn + "\n");
  }

  void Array(const MdArray& a) {
    // MD_DEVICES counts the missing members too: three entries with one empty device still give 3.
    std::string report = "MD_LEVEL=raid1\nMD_DEVICES=" + std::to_string(a.members.size()) +
                         "\nMD_METADATA=1.2\nMD_UUID=" + a.uuid + "\nMD_NAME=boot:" + a.name + "\n";
    Write(root_ / "mdadm-reports" / a.name, report);
    const std::filesystem::path block = root_ / "sys/devices/virtual/block" / a.name;
    const std::filesystem::path md = block / "md";
    for (size_t i = 0; i < a.members.size(); ++i) {
      const MdMember& m = a.members[i];
      // The index still advances past a missing member, so later ones keep their slot: with the
      // second of three empty, rd0 and rd2 exist and rd1 does not.
      if (m.device.empty()) continue;
      const std::filesystem::path rd = md / ("rd" + std::to_string(i));
      Write(md / ("dev-" + m.device) / "state", m.state + "\n");
      Write(md / ("dev-" + m.device) / "recovery_start", m.recovery_start + "\n");
      // The target is relative to the md folder, which the two writes above have created. An
      // existing link makes this throw, so an array name serves once per root.
      std::filesystem::create_directory_symlink("dev-" + m.device, rd);
    }
    Write(md / "array_state", a.array_state + "\n");
    Write(md / "degraded", a.degraded + "\n");
    Write(md / "sync_completed", a.sync_completed + "\n");
    Write(block / "size", a.size_sectors + "\n");
    const std::filesystem::path by_id = root_ / "dev/disk/by-id";
    std::filesystem::create_directories(by_id);
    // From dev/disk/by-id this leads to dev/md127. No such file is made, so the link dangles and
    // only its target's name is of use.
    std::filesystem::create_symlink("../../" + a.name, by_id / ("md-uuid-" + a.uuid));
  }

  void Config(const dvapi::MDConfig& config) {
    std::string bytes;
    config.SerializeToString(&bytes);
    Write(ConfigFile(), bytes);
  }
  std::filesystem::path ConfigFile() const { return root_ / "etc/dravo/dravo_md.conf"; }

  // Group 4 of drives 32 (nqn.boot:0) and 33 (nqn.boot:1) with one virtual drive, VD 0 on
  // the array of `uuid`.
  static dvapi::MDConfig BootGroup(const std::string& uuid) {
    dvapi::MDConfig config;
    // Indexing a protobuf map creates the entry, so these references fill the configuration in
    // place.
    dvapi::MDDriveGroup& dg = (*config.mutable_dg_map())[4];
    dg.set_id(4);
    dg.set_mode("RAID1");
    dg.set_capacity(1048576);
    (*dg.mutable_pds())[32] = "nqn.boot:0";
    (*dg.mutable_pds())[33] = " nqn.boot:1 ";
    dvapi::MDVirtualDrive& vd = (*dg.mutable_vds())[0];
    vd.set_id(0);
    vd.set_md_uuid(uuid);
    vd.set_dg_id(4);
    vd.set_capacity(1048576);
    for (int id : {32, 33}) {
      dvapi::MDPhysicalDrive& pd = (*config.mutable_pd_map())[id];
      pd.set_id(id);
      // Drive 33 carries spaces around its name here and in the group's list, so lookups for
      // "nqn.boot:1" succeed only if the reader trims them.
      pd.set_guid(id == 32 ? "nqn.boot:0" : " nqn.boot:1 ");
      pd.set_dg_id(4);
      pd.set_model("Boot SSD  ");
      pd.set_slot_id("2");
      pd.set_capacity(512000000000);
    }
    return config;
  }

  // Missing parent folders are created and an existing file is replaced. Binary mode keeps
  // serialized bytes unchanged.
  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace dravoctl::testing
