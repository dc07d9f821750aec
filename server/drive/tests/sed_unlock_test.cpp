// The unlock end to end: the server's session driver through the storage
// driver stand-in's security commands to the TPer of a simulated NVMe
// controller, each drive addressed by its PD slot.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/sim/machine/tests/machine_fixture.h"
#include "platform/sim/services/crypto_provider.h"
#include "server/drive/opal/sed_unlock.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/tests/log_capture.h"

namespace {

// The salt is the server's fixed one (DravoTech-SED-Salt-1).
constexpr const char* kSedMachine = R"(
nvme:
  defaults: {size: 96MiB, io_queues: 4, queue_entries: 64, mdts_pages: 32, owner: dravo,
             opal: {ssc: opal2, base_comid: 0x07FE, password: "right key",
                    salt: 447261766f546563682d5345442d53616c742d31, iterations: 75000}}
  controllers:
    - {id: sed0, pci: "0000:21:00.0", slot: 1, serial: "SED0", nqn: "nqn.test:sed0"}
    - {id: sed1, pci: "0000:23:00.0", slot: 2, serial: "SED1", nqn: "nqn.test:sed1"}
    - {id: plain, pci: "0000:25:00.0", slot: 3, serial: "PLN0", nqn: "nqn.test:plain",
       opal: {ssc: none, password: "x"}}
storage_driver: {present: true}
)";

// Runs the unlock against simulated drives and judges it by its result, the log, the methods the
// drive received and whether a read succeeds. A test looks up a drive's slot by its NQN, then
// calls the server's functions with that slot and the shared driver handle. The drive side is
// reached through tper(), which records methods and can be told to refuse, delay or garble
// replies. Two drives share the same key, and a third has no security class.
class SedUnlock : public sim::testing::MachineTest {
 protected:
  const char* machine_text() const override { return kSedMachine; }

  void SetUp() override {
    // The machine has to be running before the driver interface can be opened.
    MachineTest::SetUp();
    driver_ = OpenDriverInterface();
    ASSERT_TRUE(driver_);
  }

  std::int32_t slot_of(const char* nqn) {
    PciNvmeInfo info{};
    // The struct starts zeroed and the copy stops one short, so the name stays terminated.
    std::strncpy(info.nqn, nqn, sizeof info.nqn - 1);
    EXPECT_EQ(ioctl_pci_nvme_query(*driver_, info), 0);
    return static_cast<std::int32_t>(info.pd_slot);
  }

  sim::OpalTper& tper(const char* id) { return *machine().controller(id)->tper(); }

  bool locked(std::int32_t slot) {
    // Keeps the value false if the probe fails, so the expectation on the result is what reports
    // that.
    bool is_locked = false;
    EXPECT_EQ(sed_discovery0_probe(driver_, slot, &is_locked), 0);
    return is_locked;
  }

  int read_first_block(std::int32_t slot) {
    // The request carries only the raw address of this buffer, so it has to live until the ioctl
    // returns.
    std::vector<std::uint8_t> data(4096);
    PciInternalIoRequest request{};
    request.pd_slot = static_cast<std::uint32_t>(slot);
    request.type = PciInternalIoRequest::kRead;
    request.buffer = reinterpret_cast<std::uint64_t>(data.data());
    request.length = data.size();
    return ioctl_pci_internal_io(*driver_, request);
  }

  using Methods = std::vector<std::string>;
  DravoHandlePtr driver_;
};

TEST_F(SedUnlock, RightKeyUnlocksAndMediaReadsSucceed) {
  const std::int32_t slot = slot_of("nqn.test:sed0");
  EXPECT_TRUE(locked(slot));
  // While the range is locked, the read fails with -5; the same read returns 0 after the unlock.
  EXPECT_EQ(read_first_block(slot), -5);
  hw_test::LogCapture log;
  EXPECT_EQ(sed_unlock_global_range(driver_, slot, "right key"), 0);
  EXPECT_EQ(tper("sed0").methods(), (Methods{"StartSession", "Set", "EndSession"}));
  EXPECT_FALSE(locked(slot));
  EXPECT_EQ(read_first_block(slot), 0);
  // The key must not reach the log, even when the unlock succeeds.
  EXPECT_FALSE(log.has("right key"));
  EXPECT_TRUE(log.messages_from(spdlog::level::err).empty());

  // Unlocked, nothing more is sent; power coming back locks the drive again.
  tper("sed0").clear_methods();
  // Unlocking an unlocked drive is a success that opens no session, so calling it again is
  // harmless.
  EXPECT_EQ(sed_unlock_global_range(driver_, slot, "right key"), 0);
  EXPECT_EQ(tper("sed0").methods(), Methods{});
  // Removing the controller and bringing it back stands for a power cycle.
  ASSERT_EQ(machine().set_controller_present("sed0", false), 0);
  ASSERT_EQ(machine().set_controller_present("sed0", true), 0);
  EXPECT_TRUE(tper("sed0").read_locked());
}

TEST_F(SedUnlock, RefusalsEndTheSessionOnlyWhenOneIsOpen) {
  const std::int32_t slot = slot_of("nqn.test:sed0");
  // In the expected line the first number tells the stage: 1380 when no session was opened, 1359
  // when a later step failed. The second is the drive's status, or 63 when the reply gave none.
  // EndSession appears only in the case where a session had been opened.
  struct Case {
    const char* what;
    const char* key;
    sim::OpalTper::Knobs knobs;
    const char* line;
    Methods methods;
  } cases[] = {
      {"wrong key", "wrong key", {}, "UnlockGlobalRange failed(1380) (1)", {"StartSession"}},
      {"empty key: no challenge", "", {}, "UnlockGlobalRange failed(1380) (1)", {"StartSession"}},
      {"set refused", "right key", {.set_status = 0x01}, "UnlockGlobalRange failed(1359) (1)",
       {"StartSession", "Set", "EndSession"}},
      {"session refused by status", "right key", {.start_session_status = 0x03},
       "UnlockGlobalRange failed(1380) (3)", {"StartSession"}},
      {"reply length past the buffer", "right key", {.malformed = sim::OpalTper::Malformed::LengthPastBuffer},
       "UnlockGlobalRange failed(1380) (63)", {"StartSession"}},
      {"reply shorter than its headers", "right key", {.malformed = sim::OpalTper::Malformed::ShortHeaders},
       "UnlockGlobalRange failed(1380) (63)", {"StartSession"}},
      {"reply with a truncated token", "right key", {.malformed = sim::OpalTper::Malformed::TruncatedToken},
       "UnlockGlobalRange failed(1380) (63)", {"StartSession"}},
  };
  for (const Case& c : cases) {
    // Each case sets its own knobs and clears the methods, so nothing carries over from the one
    // before.
    tper("sed0").set_knobs(c.knobs);
    tper("sed0").clear_methods();
    hw_test::LogCapture log;
    // The caller gets -13 for every cause; only the log line tells them apart.
    EXPECT_EQ(sed_unlock_global_range(driver_, slot, c.key), -13) << c.what;
    EXPECT_TRUE(log.has(c.line)) << c.what;
    EXPECT_EQ(tper("sed0").methods(), c.methods) << c.what;
    // This also keeps the table valid: on an unlocked drive, the next case would return 0 without
    // sending anything.
    EXPECT_TRUE(tper("sed0").read_locked()) << c.what;
  }
}

TEST_F(SedUnlock, LateRepliesAndOptionalSessionValuesStillUnlock) {
  const std::int32_t slot = slot_of("nqn.test:sed0");
  // The reply comes 120 ms late, so the driver has to keep waiting for it, and it carries named
  // values after the two session numbers.
  tper("sed0").set_knobs({.reply_delay = std::chrono::milliseconds(120), .sync_named_values = true});
  EXPECT_EQ(sed_unlock_global_range(driver_, slot, "right key"), 0);
  EXPECT_FALSE(locked(slot));
}

TEST_F(SedUnlock, DrivesThatCannotBeUnlocked) {
  // No SSC: not locked, and nothing is sent.
  const std::int32_t plain = slot_of("nqn.test:plain");
  EXPECT_FALSE(locked(plain));
  // A drive that is not locked counts as success, so the result is 0 although no session was
  // opened.
  EXPECT_EQ(sed_unlock_global_range(driver_, plain, "x"), 0);
  EXPECT_EQ(tper("plain").methods(), Methods{});

  const std::int32_t slot = slot_of("nqn.test:sed0");
  {
    // No CryptoAPI provider: no challenge, so nothing is sent.
    hw_test::LogCapture log;
    sim::CryptoProvider::instance().fail_acquire_context(plat::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(sed_unlock_global_range(driver_, slot, "right key"), -13);
    // The setting is shared by the whole process, so it is taken back before the checks.
    sim::CryptoProvider::instance().fail_acquire_context(0);
    EXPECT_TRUE(log.has("UnlockGlobalRange failed(1359) (63)"));
    // The challenge is derived before the first command goes out, so its failure leaves the drive
    // untouched. The logged stage is 1359, not 1380, although no session was opened.
    EXPECT_EQ(tper("sed0").methods(), Methods{});
  }
  for (DravoHandlePtr invalid : {DravoHandlePtr{}, DravoHandlePtr(std::make_shared<DravoWinHandle>(nullptr))}) {
    hw_test::LogCapture log;
    // Starts as true, and the probe's result, not this flag, tells that nothing was learned.
    bool is_locked = true;
    EXPECT_EQ(sed_discovery0_probe(invalid, slot, &is_locked), -13);
    EXPECT_EQ(sed_unlock_global_range(invalid, slot, "right key"), -13);
    // One line comes from the probe and one from the unlock, which begins with a discovery of its
    // own.
    EXPECT_EQ(log.count("error Try SED Discovery0 failed(1167)"), 2);
  }
  // A slot the driver does not hold.
  hw_test::LogCapture log;
  EXPECT_EQ(sed_unlock_global_range(driver_, 30, "right key"), -13);
  // 87 is the Windows code for an invalid parameter, here for slot 30.
  EXPECT_TRUE(log.has("Try SED Discovery0 failed(87)"));
}

TEST_F(SedUnlock, TwoDrivesUnlockInParallel) {
  const std::int32_t first = slot_of("nqn.test:sed0"), second = slot_of("nqn.test:sed1");
  // Each thread writes only its own element, and both are joined before the results are read, so
  // no lock is needed. Starting at -1 makes a missing result show.
  int results[2] = {-1, -1};
  std::thread a([&] { results[0] = sed_unlock_global_range(driver_, first, "right key"); });
  std::thread b([&] { results[1] = sed_unlock_global_range(driver_, second, "right key"); });
  a.join();
  b.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(read_first_block(first), 0);
  EXPECT_EQ(read_first_block(second), 0);
}

}  // namespace
