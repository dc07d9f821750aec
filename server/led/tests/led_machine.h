// The machine the LED tests run on, rebuilt under a fresh root for every test:
// slot ports of each kind the manager tells apart and a processor die of type
// xcc. The identity and the BMC are the default machine's ("Dravo Systems",
// "DS-1000", version "A00", BIOS "1.0.0", family "DS"), reset for every test.
// Each test gets a real driver handle.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/machine/pci_bus.h"
#include "platform/sim/machine/tests/machine_fixture.h"
#include "platform/sim/services/bmc.h"
#include "platform/sim/services/wmi_machine.h"
#include "server/hw/driver/driver_channel.h"
#include "server/hw/driver/driver_commands.h"
#include "server/hw/pci/pci_device.h"

namespace led_test {

inline constexpr const char* kLedMachine = R"(
system:
  cpu_brand: "Test CPU Xeon(R) Gold 6348 @ 2.60GHz"
pci:
  cpu_die: xcc
nvme:
  defaults: {size: 64MiB, io_queues: 8, queue_entries: 64, mdts_pages: 32}
  controllers:
    - {id: npem, pci: "0000:21:00.0", slot: 1, serial: "L0", nqn: "nqn.test:npem"}
    - {id: slotctl, pci: "0000:23:00.0", slot: 2, serial: "L1", nqn: "nqn.test:slotctl", npem: false}
    - {id: incapable, pci: "0000:25:00.0", slot: 3, serial: "L2", nqn: "nqn.test:incapable", npem_capable: false}
    - {id: bare, pci: "0000:27:00.0", slot: 4, serial: "L3", nqn: "nqn.test:bare", npem: false, indicators: false}
    - {id: high, pci: "10000:41:00.0", slot: 5, serial: "L4", nqn: "nqn.test:high", npem: false}
)";

// Slot ports of the machine above (packed locations).
inline constexpr std::uint64_t kNpemPort = 0x200000;
inline constexpr std::uint64_t kSlotCtlPort = 0x220000;
inline constexpr std::uint64_t kIncapablePort = 0x240000;  // NPEM not Capable: Slot Control
inline constexpr std::uint64_t kBarePort = 0x260000;       // neither: not supported
inline constexpr std::uint64_t kHighPort = (std::uint64_t{0x10000} << 24) | 0x400000;

// Where build_slot_port puts its registers.
inline constexpr std::uint32_t kSlotControl = 0x60 + 0x18;
inline constexpr std::uint32_t kNpemControl = 0x148 + 0x08;

// One configuration write the storage driver received.
struct PciWrite {
  std::uint64_t location;
  std::uint32_t offset;
  std::uint32_t value;
  friend bool operator==(const PciWrite&, const PciWrite&) = default;
};

class LedMachineTest : public sim::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    sim::Bmc::instance().reset();
    sim::Wmi::instance().reset();
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
  }
  void TearDown() override {
    sim::Bmc::instance().reset();
    sim::Wmi::instance().reset();
  }
  const char* machine_text() const override { return kLedMachine; }

  std::uint8_t npem_control(std::uint64_t port) {
    return static_cast<std::uint8_t>(machine().pci().read(port, kNpemControl, 1));
  }
  std::uint16_t slot_control(std::uint64_t port) {
    return static_cast<std::uint16_t>(machine().pci().read(port, kSlotControl, 2));
  }
  // ("off"|"on"|"blink", same) of the port's power and attention indicators.
  std::pair<std::string, std::string> indicators(std::uint64_t port) {
    const sim::pci::SlotLeds leds = sim::pci::read_slot_leds(machine().pci(), port);
    return {leds.power, leds.attention};
  }

  std::size_t command_count() { return sim::storage_driver()->commands().size(); }
  // The configuration writes since command `from`, in the order sent.
  std::vector<PciWrite> writes_since(std::size_t from) {
    std::vector<PciWrite> out;
    const auto commands = sim::storage_driver()->commands();
    for (std::size_t i = from; i < commands.size(); ++i) {
      if (commands[i].code != dravo_ioctl::IOCTL_PCI_CONFIG_WRITE) continue;
      PciConfigRequest request;
      std::memcpy(&request, commands[i].payload.data(), sizeof request);
      out.push_back({request.location, request.offset, request.value});
    }
    return out;
  }

  // A file below the machine's root, by its Windows path.
  void write_file(const std::string& windows_path, const std::string& text) {
    const std::filesystem::path host = plat::host_path(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << text;
  }

  DravoHandlePtr driver_;
};

}  // namespace led_test
