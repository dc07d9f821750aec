// The machine the configuration-store tests run on, rebuilt under a fresh root
// for every test: eight NVMe controllers of 72 MiB (8 MiB of data, then the
// metadata reserve), all but nvme2 and nvme3 under the storage driver,
// and the product installed as its installer lays it out. The process-wide
// singleton lock and shutdown cleaner exist for the test's length, as the
// entry point makes them.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "dravoapi_private.pb.h"
#include "platform/paths.h"
#include "platform/sim/install_layout.h"
#include "platform/sim/machine/tests/machine_fixture.h"
#include "server/base/tests/process_singletons_scope.h"
#include "server/hw/sys/install_paths.h"
#include "server/hw/tests/log_capture.h"

namespace store_test {

inline constexpr const char* kConfigMachine = R"(
nvme:
  defaults: {size: 72MiB, io_queues: 5, queue_entries: 256, mdts_pages: 32, owner: dravo}
  controllers:
    - {id: nvme0, pci: "0000:21:00.0", slot: 1, serial: "S0", nqn: "nqn.test:store0"}
    - {id: nvme1, pci: "0000:22:00.0", slot: 2, serial: "S1", nqn: "nqn.test:store1"}
    - {id: nvme2, pci: "0000:23:00.0", slot: 3, serial: "S2", nqn: "nqn.test:store2", owner: inbox}
    - {id: nvme3, pci: "0000:24:00.0", slot: 4, serial: "S3", nqn: "nqn.test:store3", owner: inbox}
    - {id: nvme4, pci: "0000:25:00.0", slot: 5, serial: "S4", nqn: "nqn.test:store4"}
    - {id: nvme5, pci: "0000:26:00.0", slot: 6, serial: "S5", nqn: "nqn.test:store5"}
    - {id: nvme6, pci: "0000:27:00.0", slot: 7, serial: "S6", nqn: "nqn.test:store6"}
    - {id: nvme7, pci: "0000:28:00.0", slot: 8, serial: "S7", nqn: "nqn.test:store7"}
)";

// The record stored in `bytes`, which must parse.
inline dvapi::DravoConfig parse_record(const std::string& bytes) {
  dvapi::DravoConfig config;
  EXPECT_TRUE(config.ParseFromString(bytes));
  return config;
}

class ConfigMachineTest : public sim::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::string error;
    ASSERT_EQ(sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error), 0) << error;
    singletons_ = std::make_unique<base_test::ProcessSingletonsScope>();
  }
  void TearDown() override { singletons_.reset(); }

  const char* machine_text() const override { return kConfigMachine; }

  static std::filesystem::path conf_file() { return plat::host_path(get_config_path()); }

  static std::string conf_bytes(const std::string& suffix = "") {
    std::ifstream in(conf_file().string() + suffix, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static void put_conf_bytes(const std::string& bytes) {
    std::ofstream out(conf_file(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  hw_test::LogCapture log_;

 private:
  std::unique_ptr<base_test::ProcessSingletonsScope> singletons_;
};

}  // namespace store_test
