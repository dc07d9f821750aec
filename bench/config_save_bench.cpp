// save_config to one simulated NVMe drive and to 32: the drive copies are
// written in parallel, one thread a drive, so 32 drives should take at most
// 3 times as long as one (one after another they would take 32 times).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "platform/sim/install_layout.h"
#include "platform/sim/machine/machine.h"
#include "server/drive/tests/save_with_copies.h"
#include "server/gpu/abi/ipc_page.h"
#include "server/base/process_singletons.h"
#include "server/drive/physical_drive.h"
#include "server/hw/driver/driver_channel.h"
#include "server/led/led_manager.h"
#include "server/store/config_store.h"

namespace {

// Sizes the simulated machine, the drive records and the larger benchmark argument together. Bus
// numbers are printed in decimal from 0x40, so drive 0 gets 64 and drive 31 gets 95; from 37
// drives on they would take three digits.
constexpr int kDrives = 32;

// The nqn given to each controller is the same string SaveRig puts in the guid of that drive's
// record, nqn.bench:3 for drive 3, so a change to one needs the other.
std::string machine_text() {
  std::string text = "nvme:\n  defaults: {size: 72MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, owner: dravo}\n"
                     "  controllers:\n";
  for (int i = 0; i < kDrives; ++i)
    text += "    - {id: b" + std::to_string(i) + ", pci: \"0000:" + std::to_string(0x40 + i) + ":00.0\", slot: " +
            std::to_string(i + 1) + ", serial: \"B" + std::to_string(i) + "\", nqn: \"nqn.bench:" +
            std::to_string(i) + "\"}\n";
  return text;
}

// Every drive of the machine, brought up once for the whole run.
class SaveRig {
 public:
  SaveRig() {
    // The process id keeps runs at the same time in separate directories.
    const auto root = std::filesystem::temp_directory_path() / ("dravo-save-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    ::setenv("DRAVO_SIM_ROOT", root.c_str(), 1);
    spdlog::set_level(spdlog::level::warn);
    std::string error;
    // The steps run in this order and the first failure stops the chain.
    if (sim::Machine::reset(machine_text(), &error) != 0 ||
        sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error) != 0 || create_process_singletons() != 0) {
      std::fprintf(stderr, "config_save_bench: %s\n", error.c_str());
      std::exit(1);
    }
    config_ = get_config();
    driver_ = OpenDriverInterface();
    leds_ = std::make_shared<DravoLedManager>(driver_, DravoLedManager::Lighter::kManual);
    // One record serves twice: stored in the configuration under its pd_id, and passed to build
    // the drive, so both describe the same drive.
    for (int i = 0; i < kDrives; ++i) {
      dvapi::PhysicalDriveConfig record;
      record.set_pd_id(i);
      record.set_dg_id(-1);
      record.set_guid("nqn.bench:" + std::to_string(i));
      record.set_pd_type(dvapi::PDT_NVME_PCI);
      record.set_flags(dvapi::PDF_USED);
      record.set_timeout_ms(1000);
      (*config_->mutable_pd_map_v3())[i] = record;
      drives_.emplace_back(CreatePhysicalDrive(driver_, nullptr, nullptr, leds_, &ipc_, record, DriveServices{}));
    }
  }

  // The index is not checked, so count may be at most kDrives.
  PhysicalDriveMap first(int count) const {
    PhysicalDriveMap map;
    for (int i = 0; i < count; ++i) map[drives_[i]->guid()] = drives_[i];
    return map;
  }

  dvapi::DravoConfig& config() { return *config_; }

 private:
  std::shared_ptr<dvapi::DravoConfig> config_;
  DravoHandlePtr driver_;
  std::shared_ptr<DravoLedManager> leds_;
  IPCPage ipc_{};
  // Declared last so that it is destroyed first: the drives were given the address of ipc_.
  std::vector<std::shared_ptr<DravoPhysicalDrive>> drives_;
};

// Held by pointer so that main picks when the rig is built and dropped; rig() may be called only
// in between.
std::unique_ptr<SaveRig> rig_instance;
SaveRig& rig() { return *rig_instance; }

void BM_SaveConfig(benchmark::State& state) {
  // Built before the timed loop, so only the saves are measured.
  const PhysicalDriveMap drives = rig().first(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (drive_test::save_with_copies(rig().config(), drives) != 0) state.SkipWithError("save_config failed");
  state.counters["drives"] = static_cast<double>(drives.size());
}
// Wall time, because processor time by default counts the calling thread alone and would miss the
// copy threads' work.
BENCHMARK(BM_SaveConfig)->Arg(1)->Arg(kDrives)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The drives go before the process-wide singletons, as in the server.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rig_instance = std::make_unique<SaveRig>();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rig_instance.reset();
  release_process_singletons();
  return 0;
}
