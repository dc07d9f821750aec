// A configuration at rest as saves leave it, for the sweeps that damage it:
// a RAID5 DG0 of three whole drives (store0, store1, store4) with three VDs,
// a RAID1 DG1 of two drives created with a restricted size (store5, store6)
// with two VDs, a hot spare of DG0 (store7) and SED keys of three ranges.
// save_config writes dravo.conf and, through the real drives, both copy
// slots of every drive (and the locator of each restricted one); the drive
// objects are then dropped, as at a stop. A start is what the server's is:
// get_config beside the copies ControllerConfigCopies reads from the
// controllers, on a fresh process state.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include "server/base/process_singletons.h"
#include "server/base/tests/hold_service_lock.h"
#include "server/drive/controller_config_copies.h"
#include "server/drive/tests/save_with_copies.h"
#include "server/drive/physical_drive.h"
#include "server/gpu/abi/ipc_page.h"
#include "server/hw/driver/driver_channel.h"
#include "server/led/led_manager.h"
#include "server/store/config_store.h"
#include "server/store/sed_key_store.h"
#include "server/store/tests/config_machine.h"
#include "server/store/versions.h"

namespace store_test {

// Behind a controller's 8 MiB data area, and behind the restricted size.
inline constexpr std::uint64_t kFullArea = 8ull << 20;
inline constexpr std::uint64_t kRestrictedSectors = 8192;
inline constexpr std::uint64_t kRestrictedArea = kRestrictedSectors * 512;

inline bool same_record(const dvapi::DravoConfig& a, const dvapi::DravoConfig& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Equal apart from the epoch.
inline bool same_but_epoch(const dvapi::DravoConfig& a, const dvapi::DravoConfig& b) {
  dvapi::DravoConfig x = a;
  dvapi::DravoConfig y = b;
  x.clear_config_epoch();
  y.clear_config_epoch();
  return same_record(x, y);
}

// What a start made of a damaged dravo.conf, as its log and the files it
// left show: refused (unparsed, or of a newer layout) and left as it is, given
// way to the members' record with the damaged file kept as dravo.conf.bad, or
// stood unchanged.
struct Outcomes {
  int unparsed = 0;
  int newer = 0;
  int gave_way = 0;
  int stood = 0;
  int other = 0;  // none of those

  bool operator==(const Outcomes&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcomes& o) {
  return out << o.unparsed << " refused unparsed, " << o.newer << " refused as newer, " << o.gave_way
             << " gave way (kept as .bad), " << o.stood << " stood, " << o.other << " other";
}

class ConfigAtRestTest : public ConfigMachineTest {
 protected:
  struct Drive {
    const char* controller;
    int pd_id;
    int dg_id;
    std::uint32_t flags;
    std::uint64_t restricted_sectors;
  };
  static constexpr Drive kDrives[] = {
      {"nvme0", 0, 0, dvapi::PDF_USED, 0},
      {"nvme1", 1, 0, dvapi::PDF_USED, 0},
      {"nvme4", 2, 0, dvapi::PDF_USED, 0},
      {"nvme5", 3, 1, dvapi::PDF_USED, kRestrictedSectors},
      {"nvme6", 4, 1, dvapi::PDF_USED, kRestrictedSectors},
      {"nvme7", 5, -1, dvapi::PDF_HOTSPARE, 0},
  };

  void SetUp() override {
    ConfigMachineTest::SetUp();
    // Thousands of damaged strings would each print the parser's UTF-8 complaint.
    parser_log_ = google::protobuf::SetLogHandler(nullptr);
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
    leds_ = std::make_shared<DravoLedManager>(driver_, DravoLedManager::Lighter::kManual);
    std::shared_ptr<dvapi::DravoConfig> config = get_config();
    ASSERT_NE(config, nullptr);
    describe(*config);
    HoldServiceLock hold;  // the drives are made and written under it, as the service does
    PhysicalDriveMap drives;
    for (const auto& [pd_id, entry] : config->pd_map_v3()) {
      std::shared_ptr<DravoPhysicalDrive> drive = create_drive(entry);
      ASSERT_TRUE(drive) << entry.guid();
      drives[entry.guid()] = drive;
    }
    ASSERT_EQ(drive_test::save_with_copies(*config, drives), 0);
    bytes_ = conf_bytes();
    record_ = parse_record(bytes_);
    ASSERT_GT(bytes_.size(), 1500u);
  }

  void TearDown() override {
    google::protobuf::SetLogHandler(parser_log_);
    ConfigMachineTest::TearDown();
  }

  // The record the start comes up with on a file of `file` and the drives as
  // they are; none when it refuses. The files it leaves (.bad and others)
  // stay; `copies`, when given, gets the whole copies it weighed.
  std::shared_ptr<dvapi::DravoConfig> start(const std::string& file, std::vector<ConfigCopy>* copies = nullptr) {
    release_process_singletons();
    EXPECT_EQ(create_process_singletons(), 0);
    put_conf_bytes(file);
    ControllerConfigCopies source(driver_);
    std::shared_ptr<dvapi::DravoConfig> loaded = get_config(&source);
    if (copies) *copies = source.WholeCopies(nullptr);  // read once: those of the start
    return loaded;
  }

  // The start on `file` (a damaged dravo.conf) against what its bytes call
  // for: one that does not parse, or states a newer layout, is refused with
  // its line and left as it is; one that holds the members' record at an
  // epoch no older than theirs (an epoch flipped upwards, or a flip the
  // parser reads past, as in a map entry's key tag) stands as it is; any
  // other gives way to the members' record, saved once more, and is kept
  // whole as dravo.conf.bad. The files the start left are removed. What the
  // start did is counted into `outcomes` by its log and the files it left,
  // whatever the bytes called for: the sweep's tally against the one the
  // bytes imply (count_implied) proves that every start was judged.
  void expect_start_judged_by_bytes(const std::string& file, const std::string& where, Outcomes& outcomes) {
    hw_test::LogCapture log;
    const std::shared_ptr<dvapi::DravoConfig> loaded = start(file);
    const std::string stored = conf_bytes();
    const std::map<std::string, std::string> side_files = take_side_files();
    const std::vector<std::string> errors = log.messages_from(spdlog::level::err);
    const auto logged = [&](const std::string& line) {
      return std::find(errors.begin(), errors.end(), line) != errors.end();
    };
    const bool left = stored == file && side_files.empty();
    if (!loaded && left && logged("Invalid Dravo config file: " + get_config_path()))
      ++outcomes.unparsed;
    else if (!loaded && left && logged("Detected config of newer version; abort..."))
      ++outcomes.newer;
    else if (loaded && left)
      ++outcomes.stood;
    else if (loaded && stored != file && side_files == std::map<std::string, std::string>{{"dravo.conf.bad", file}})
      ++outcomes.gave_way;
    else
      ++outcomes.other;
    dvapi::DravoConfig parsed;
    const bool parses = parsed.ParseFromString(file);
    if (!parses || parsed.config_ver() > kConfigLayoutVersion) {
      EXPECT_EQ(loaded, nullptr) << where << ": came up on a file it cannot read";
      EXPECT_TRUE(logged(parses ? "Detected config of newer version; abort..."
                                : "Invalid Dravo config file: " + get_config_path()))
          << where << ": refused without its line";
    } else if (same_but_epoch(parsed, record_) && parsed.config_epoch() >= record_.config_epoch()) {
      ASSERT_NE(loaded, nullptr) << where << ": the members' record refused";
      EXPECT_TRUE(same_record(*loaded, parsed)) << where << ": came up as " << loaded->ShortDebugString();
    } else {
      ASSERT_NE(loaded, nullptr) << where << ": refused though the members' copies could stand in";
      EXPECT_TRUE(same_but_epoch(*loaded, record_)) << where << ": came up as " << loaded->ShortDebugString();
      EXPECT_EQ(loaded->config_epoch(), record_.config_epoch() + 1) << where << ": the copy not saved once more";
      EXPECT_TRUE(same_record(parse_record(stored), *loaded)) << where << ": dravo.conf holds another record";
      const std::map<std::string, std::string> kept{{"dravo.conf.bad", file}};
      EXPECT_TRUE(side_files == kept) << where << ": the damaged file not kept whole as dravo.conf.bad";
      return;
    }
    EXPECT_EQ(stored, file) << where << ": dravo.conf rewritten";
    EXPECT_TRUE(side_files.empty()) << where << ": files left beside dravo.conf";
  }

  // The outcome the bytes of a damaged dravo.conf call for, counted.
  void count_implied(const std::string& file, Outcomes& implied) const {
    dvapi::DravoConfig parsed;
    if (!parsed.ParseFromString(file))
      ++implied.unparsed;
    else if (parsed.config_ver() > kConfigLayoutVersion)
      ++implied.newer;
    else if (same_but_epoch(parsed, record_) && parsed.config_epoch() >= record_.config_epoch())
      ++implied.stood;
    else
      ++implied.gave_way;
  }

  std::shared_ptr<DravoPhysicalDrive> create_drive(const dvapi::PhysicalDriveConfig& entry)
      DRAVO_REQUIRES(service_lock) {
    return CreatePhysicalDrive(driver_, nullptr, nullptr, leds_, &ipc_, entry, DriveServices{});
  }

  // The files a start left beside dravo.conf (name and bytes), removed.
  static std::map<std::string, std::string> take_side_files() {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(conf_file().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("dravo.conf.")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      files[name] = {std::istreambuf_iterator<char>(in), {}};
      std::filesystem::remove_all(entry.path());
    }
    return files;
  }

  std::filesystem::path image(const char* controller) const {
    return root_ / "machine" / "images" / (std::string(controller) + ".img");
  }

  std::string bytes_;           // dravo.conf as saved
  dvapi::DravoConfig record_;   // what it and every copy hold
  DravoHandlePtr driver_;

 private:
  void describe(dvapi::DravoConfig& config) {
    config.set_config_epoch(11);
    config.set_uuid_low(0x5a5a0000c3c30001);
    config.set_uuid_high(0x0f0f1111e1e10002);
    for (const Drive& d : kDrives) {
      const std::string guid = machine().controller(d.controller)->config().nqn;
      auto& entry = (*config.mutable_pd_map_v3())[d.pd_id];
      entry.set_pd_id(d.pd_id);
      entry.set_dg_id(d.dg_id);
      entry.set_guid(guid);
      entry.set_pd_type(dvapi::PDT_NVME_PCI);
      entry.set_flags(d.flags);
      entry.set_timeout_ms(3000);
      entry.set_restricted_nr_sects(d.restricted_sectors);
      entry.set_uuid(0x2220 + d.pd_id);
      if (d.dg_id >= 0) {
        auto& group = (*config.mutable_dg_map())[d.dg_id];
        (*group.mutable_physical_drives_map())[group.physical_drives_map_size()] = guid;
      } else {
        (*config.mutable_hotspares())[0].add_pd_guids(guid);
      }
    }
    describe_group(config, 0, dvapi::DGM_RAID5, 3, "a RAID5 group of three members, as the operator described it");
    describe_group(config, 1, dvapi::DGM_RAID1, 2, "a mirror of two drives made with --size");
    for (const char* nqn : {"nqn.test:store0", "nqn.test:store5"})
      EXPECT_EQ(config_set_sed_key(config, nqn, 0, std::string("key of ") + nqn), 0);
    EXPECT_EQ(config_set_sed_key(config, "nqn.test:store5", 1, "second range"), 0);
  }

  static void describe_group(dvapi::DravoConfig& config, int dg_id, dvapi::DriveGroupMode mode, int vds,
                             const std::string& description) {
    auto& group = (*config.mutable_dg_map())[dg_id];
    group.set_dg_id(dg_id);
    group.set_mode(mode);
    group.set_block_num(4096);
    group.set_used_block_num(512 * vds);
    group.set_free_block_num(4096 - 512 * vds);
    group.set_uuid(0x1110 + dg_id);
    group.set_name("dg-sweep-" + std::to_string(dg_id));
    group.set_description(description);
    for (int id = 0; id < vds; ++id) {
      auto& vd = (*group.mutable_virtual_drives_map())[id];
      const std::string name = std::to_string(dg_id) + "-" + std::to_string(id);
      vd.set_dg_id(dg_id);
      vd.set_vd_id(id);
      vd.set_name("vd-sweep-" + name);
      vd.set_nqn("nqn.2024-01.com.dravo:vd-" + name);
      vd.set_vender("DRAVO");
      vd.set_model("Dravo Virtual Drive");
      vd.set_serial("5EE90" + std::to_string(dg_id) + std::to_string(id));
      vd.set_fw_rev("1.0");
      vd.set_block_num(512);
      vd.set_block_offset(512 * id);
      vd.set_description("virtual drive " + name + " of the sweep");
      vd.set_uuid(0x3300 + 16 * dg_id + id);
    }
  }

  std::shared_ptr<DravoLedManager> leds_;
  IPCPage ipc_{};
  google::protobuf::LogHandler* parser_log_ = nullptr;
};

}  // namespace store_test
