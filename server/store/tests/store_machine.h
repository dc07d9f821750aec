// The machine the store tests run on: a fresh root with the product installed
// as its installer lays it out (conf, l10n with the catalogue, logs), the
// singleton lock and shutdown cleaner of the entry point, and the log captured.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/install_layout.h"
#include "platform/sim/machine/tests/machine_fixture.h"
#include "server/base/tests/process_singletons_scope.h"
#include "server/hw/tests/log_capture.h"

namespace store_test {

inline constexpr const char* kStoreMachine = R"(
disks:
  - {id: boot, bus: sata, product: "Boot Disk", size: 64MiB, wwid: "naa.50014ee0d5a1b001"}
volumes:
  - {letter: C, guid: "{11111111-2222-3333-4444-555555555555}", disks: [boot]}
)";

class StoreMachineTest : public sim::testing::MachineTest {
 protected:
  const char* machine_text() const override { return kStoreMachine; }

  void SetUp() override {
    MachineTest::SetUp();
    std::string error;
    ASSERT_EQ(sim::install_product({DRAVO_EVENT_CATALOGUE_FILE, {}}, &error), 0) << error;
  }

  std::filesystem::path l10n_file() const { return sim::product_dir() / "l10n" / "en-us.json"; }
  std::filesystem::path event_db_file() const { return sim::product_dir() / "conf" / "event.db"; }

  void write_l10n(const std::string& text) const { std::ofstream(l10n_file(), std::ios::binary) << text; }

  // Released before the singletons: the store's instance goes with the cleaner.
  base_test::ProcessSingletonsScope singletons_;
  hw_test::LogCapture log_;
};

}  // namespace store_test
