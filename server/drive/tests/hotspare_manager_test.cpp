// HotspareManager over fake drives on the simulated machine: which spares a
// group is offered, what each removal leaves, that the three maps and the
// drives' flags stay in step through a random run, and that assignments
// survive a save and a reload, and that a spare's slot shows it.
#include <random>

#include "platform/sim/machine/pci_bus.h"
#include "server/base/process_singletons.h"
#include "server/drive/hotspare_manager.h"
#include "server/drive/tests/drive_fixture.h"
#include "server/store/config_store.h"

namespace drive_test {
namespace {

// Exercises HotspareManager with fake drives and compares the views it keeps of one assignment:
// GUID to groups, group to GUIDs, the held drives, and the hot-spare flag on the drives
// themselves. Tests make drives through the fixture, which also collects them in the map that a
// later load() resolves GUIDs against. State passes from one manager to the next through the
// shared configuration record, so save() has to come before the second manager's load(). The
// random run holds the same views against a small model, and the last test takes the record
// through the stored file as well.
constexpr int kGlobal = -1;
// The sizes lie on both sides of the demand, 500,000 < 1,000,000 < 2,000,000 sectors, so kSmall
// fails and kLarge passes on size alone.
constexpr std::uint64_t kLarge = 2'000'000;
constexpr std::uint64_t kSmall = 500'000;
constexpr std::uint64_t kRequired = 1'000'000;

using Assignments = std::map<std::string, std::set<int>>;

class Hotspares : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    // The member starts over a null record and gets the shared one here, after the base fixture is
    // set up.
    manager_ = HotspareManager(get_config());
  }

  // A fake drive of `sects` sectors in the service's map.
  std::shared_ptr<DravoPhysicalDrive> drive(const std::string& guid, std::uint64_t sects = kLarge)
      DRAVO_REQUIRES(service_lock) {
    // The third argument is the number of drives made so far: 0, 1, 2 within a test, and 0 again
    // once drives_ is cleared.
    auto record = config(dvapi::PDT_FAKE, guid, static_cast<int>(drives_.size()));
    record.set_restricted_nr_sects(sects);
    auto pd = create(record);
    EXPECT_EQ(pd->state(), dvapi::PDS_UNCONFIGURED_GOOD) << guid;
    drives_[guid] = pd;
    return pd;
  }
  static bool flagged(const DravoPhysicalDrive& pd) { return pd.flags() & dvapi::PDF_HOTSPARE; }
  static void set_flags(DravoPhysicalDrive& pd, std::uint32_t set, std::uint32_t clear)
      DRAVO_REQUIRES(service_lock) {
    // The clear mask is applied last, so a bit in both masks ends up clear. update_state must
    // follow, because the state is derived from the flags and does not move with set_flags.
    pd.set_flags((pd.flags() | set) & ~clear);
    pd.update_state(0);
  }
  std::set<std::string> candidates(int dg_id, std::uint64_t required = kRequired, int rc = 0) {
    std::set<std::string> found;
    EXPECT_EQ(manager_.find_candidates(dg_id, required, found), rc) << "dg " << dg_id;
    return found;
  }
  // The shared record's hot-spare lists, as saved.
  static std::map<int, std::vector<std::string>> saved_lists() {
    std::map<int, std::vector<std::string>> lists;
    // Copying into an ordered map makes the result comparable whatever order the record's map
    // iterates in. A group with an empty list keeps its entry, which the tests rely on.
    for (const auto& [dg_id, spares] : get_config()->hotspares())
      lists[dg_id] = {spares.pd_guids().begin(), spares.pd_guids().end()};
    return lists;
  }

  PhysicalDriveMap drives_;
  HotspareManager manager_{nullptr};  // over the shared record from SetUp
};

// The pool is chosen by whether the group has spares of its own, not by whether one of them fits.
// A group whose own spares are all too small therefore gets -2 even if a global spare would do.
TEST_F(Hotspares, CandidatesComeFromTheOwnPoolWhenItHasAnyElseFromTheGlobalOne) {
  HoldServiceLock hold;
  struct Spare {
    const char* guid;
    std::uint64_t sects;
    std::set<int> dg_ids;
  };
  struct Case {
    const char* name;
    std::vector<Spare> spares;
    int dg_id;
    std::set<std::string> expected;  // empty: -2
  };
  // In the second case group 0 owns 500,000 sectors against a demand of 1,000,000, and the
  // 2,000,000-sector global spare is not considered, so the result is -2. The third case asks for
  // group 1 with the same spares; it has no pool, so "g" is found.
  const Case cases[] = {
      {"global spare serves a group without its own", {{"g", kLarge, {kGlobal}}}, 0, {"g"}},
      {"own spare too small, no fallback to a large global one",
       {{"own", kSmall, {0}}, {"g", kLarge, {kGlobal}}}, 0, {}},
      {"the same global spare serves another group", {{"own", kSmall, {0}}, {"g", kLarge, {kGlobal}}}, 1, {"g"}},
      {"own spares before global ones, in GUID order",
       {{"b", kLarge, {0}}, {"a", kLarge, {0, 1}}, {"g", kLarge, {kGlobal}}}, 0, {"a", "b"}},
      {"exactly the required size serves", {{"g", kRequired, {kGlobal}}}, 2, {"g"}},
      {"another group's spare does not serve", {{"own", kLarge, {1}}}, 0, {}},
      {"a spare for no group serves none", {{"idle", kLarge, {}}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager and an empty drive map start each case. No case saves or loads, so spares do
    // not leak into the next one.
    manager_ = HotspareManager(get_config());
    drives_.clear();
    for (const Spare& spare : c.spares) manager_.add(drive(spare.guid, spare.sects), spare.dg_ids);
    // The marker shows that a successful search replaces the set's old contents instead of adding
    // to them. After -2 the contents are not checked here.
    std::set<std::string> found = {"untouched"};
    const int rc = manager_.find_candidates(c.dg_id, kRequired, found);
    EXPECT_EQ(rc, c.expected.empty() ? -2 : 0);
    if (!c.expected.empty()) {
      EXPECT_EQ(found, c.expected);
    }
  }
}

// Group 0 has no pool and there is no global one, as the sole spare belongs to group 1. The search
// then returns before it writes to the out parameter.
TEST_F(Hotspares, WithoutAnyPoolTheOutSetIsLeftUntouched) {
  HoldServiceLock hold;
  manager_.add(drive("own"), {1});
  std::set<std::string> found = {"untouched"};
  EXPECT_EQ(manager_.find_candidates(0, kRequired, found), -2);
  EXPECT_EQ(found, std::set<std::string>{"untouched"});
}

// Six spares join group 0's pool, and five of them are unfit for one reason each: flag, size,
// missing, disabled or failed. The spoiling comes after add(), which sets the hot-spare flag
// itself.
TEST_F(Hotspares, OnlyFlaggedLargeEnoughUnconfiguredGoodSparesAreOffered) {
  HoldServiceLock hold;
  const auto good = drive("dravo.fake:good");
  const auto unflagged = drive("dravo.fake:unflagged");
  const auto small = drive("dravo.fake:small", kSmall);
  const auto missing = drive("dravo.fake:missing");
  const auto offline = drive("dravo.fake:offline");
  const auto bad = drive("dravo.fake:bad");
  for (const auto& [guid, pd] : drives_) manager_.add(pd, {0});
  set_flags(*unflagged, 0, dvapi::PDF_HOTSPARE);
  missing->update_state(-1);
  set_flags(*offline, dvapi::PDF_DISABLED, 0);
  set_flags(*bad, dvapi::PDF_ERROR, 0);

  EXPECT_EQ(candidates(0), std::set<std::string>{"dravo.fake:good"});
  // The log lines prove that the rejected spares were examined as well. "unflagged" shows a good
  // state and 2,000,000 sectors, so the missing flag alone keeps it out.
  const struct {
    const char* guid;
    const char* state;
    std::uint64_t sects;
  } looked_at[] = {{"bad", "unconfigured bad", kLarge},       {"good", "unconfigured good", kLarge},
                   {"missing", "missing", kLarge},             {"offline", "offline", kLarge},
                   {"small", "unconfigured good", kSmall},     {"unflagged", "unconfigured good", kLarge}};
  for (const auto& spare : looked_at)
    EXPECT_TRUE(log_.has(fmt::format("debug hotspare dravo.fake:{}: state {} sects {} required {}",
                                     spare.guid, spare.state, spare.sects, kRequired)))
        << spare.guid;
}

// An own pool that has become empty counts as no pool, unlike one whose spares are too small, so
// the search goes on to the global spare.
TEST_F(Hotspares, EmptiedOwnPoolFallsBackToGlobalAndIsSavedEmpty) {
  HoldServiceLock hold;
  const auto own = drive("own");
  manager_.add(own, {0});
  manager_.add(drive("g"), {kGlobal});
  EXPECT_EQ(candidates(0), std::set<std::string>{"own"});

  manager_.remove_pd("own");
  EXPECT_FALSE(flagged(*own));
  // remove_pd takes the GUID out but keeps the group's entry; at() would throw if the entry had
  // gone too.
  EXPECT_EQ(manager_.dg_spares().at(0), std::set<std::string>{});
  EXPECT_EQ(candidates(0), std::set<std::string>{"g"});

  manager_.save();
  const std::map<int, std::vector<std::string>> expected = {{kGlobal, {"g"}}, {0, {}}};
  EXPECT_EQ(saved_lists(), expected);
}

// A spare is released, flag included, when the removed group was the last one it served. "shared"
// still serves the global pool and keeps its flag.
TEST_F(Hotspares, RemoveDgKeepsSparesThatServeOthersAndReleasesTheRest) {
  HoldServiceLock hold;
  const auto shared = drive("shared");
  const auto dedicated = drive("dedicated");
  manager_.add(shared, {0, kGlobal});
  manager_.add(dedicated, {0});

  manager_.remove_dg(0);
  EXPECT_TRUE(flagged(*shared));
  std::set<int> served;
  EXPECT_EQ(manager_.get_dgs("shared", served), 0);
  EXPECT_EQ(served, std::set<int>{kGlobal});
  EXPECT_FALSE(flagged(*dedicated));
  EXPECT_EQ(manager_.get_dgs("dedicated", served), -2);
  // Here the group's entry itself goes, where remove_pd would have left an empty one.
  EXPECT_FALSE(manager_.dg_spares().contains(0));
  EXPECT_EQ(candidates(0), std::set<std::string>{"shared"});
}

// Removing a drive that is no spare, or a group without an entry, must change nothing. The marker
// 42 shows that a failed get_dgs leaves its out set alone.
TEST_F(Hotspares, NonSparesAreLeftAloneByRemovalAndLookup) {
  HoldServiceLock hold;
  const auto spare = drive("spare");
  const auto other = drive("other");
  manager_.add(spare, {1});
  manager_.remove_pd("other");
  manager_.remove_dg(3);
  std::set<int> served = {42};
  EXPECT_EQ(manager_.get_dgs("other", served), -2);
  EXPECT_EQ(served, std::set<int>{42});
  EXPECT_FALSE(flagged(*other));
  EXPECT_TRUE(flagged(*spare));
  EXPECT_EQ(manager_.spare_dgs(), (Assignments{{"spare", {1}}}));
  EXPECT_EQ(manager_.dg_spares().size(), 1u);
}

// nvme0's slot speaks NPEM: 0x05 normal, 0x81 hot spare.
TEST_F(Hotspares, SlotShowsTheSpareFromItsAssignmentToItsRelease) {
  HoldServiceLock hold;
  const auto pd = nvme();
  // nvme() does not enter the drive in drives_ as drive() does, and load() below finds drives
  // through that map.
  drives_[pd->guid()] = pd;
  const std::uint64_t port = controller("nvme0")->config().port.packed();
  const auto npem = [port] { return sim::pci::read_slot_leds(sim::Machine::get().pci(), port).npem_control; };
  EXPECT_EQ(npem(), 0x05);
  manager_.add(pd, {kGlobal});
  EXPECT_EQ(npem(), 0x81);
  // Saving before the removal keeps the assignment in the record while flag and slot light are
  // released. The second manager can then restore it from there and has to light the slot again by
  // itself.
  manager_.save();
  manager_.remove_pd(pd->guid());
  EXPECT_EQ(npem(), 0x05);

  HotspareManager restarted(get_config());
  restarted.load(drives_);
  EXPECT_EQ(npem(), 0x81);
  restarted.remove_dg(kGlobal);
  EXPECT_EQ(npem(), 0x05);
}

// The plain model of the assignments: what a restart keeps and what each operation changes.
struct Model {
  Assignments spares;  // GUID -> groups, possibly none
  std::set<int> pools;  // groups with a dg_spares entry

  void add(const std::string& guid, const std::set<int>& dg_ids) {
    // operator[] makes an entry even when dg_ids is empty, which is how a spare for no group
    // arises. Insertion merges: {0} followed by {1} leaves {0, 1}.
    spares[guid].insert(dg_ids.begin(), dg_ids.end());
    pools.insert(dg_ids.begin(), dg_ids.end());
  }
  void remove_dg(int dg_id) {
    // add() fills both members, so a group without a pool entry cannot appear in a spare's set and
    // there is nothing to search.
    if (!pools.erase(dg_id)) return;
    for (auto spare = spares.begin(); spare != spares.end();) {
      const bool served = spare->second.erase(dg_id) > 0;
      // A spare goes only if this removal took its last group: {0} is erased, {0, 1} becomes {1},
      // and a spare that already had no group stays. erase() returns the next iterator, so the
      // loop must not advance on its own.
      spare = served && spare->second.empty() ? spares.erase(spare) : std::next(spare);
    }
  }
  // The record stores GUIDs per group, so a spare without groups is in no list and is lost on a
  // restart. Empty pools are stored and stay.
  void restart() { std::erase_if(spares, [](const auto& spare) { return spare.second.empty(); }); }
};

void expect_matches(const HotspareManager& manager, const Model& model, const PhysicalDriveMap& drives) {
  EXPECT_EQ(manager.spare_dgs(), model.spares);
  // Starts as the GUIDs the manager holds, and each model spare is struck off. A failed erase
  // means the manager lacks a spare; a leftover means it holds one too many.
  std::set<std::string> held;
  for (const auto& [guid, pd] : manager.spare_pds()) {
    held.insert(guid);
    EXPECT_EQ(pd, drives.at(guid));
  }
  std::map<int, std::set<std::string>> pools;
  // The bare lookup creates an empty set, so a pool that has lost its spares is still expected in
  // dg_spares.
  for (const int dg_id : model.pools) pools[dg_id];
  for (const auto& [guid, dg_ids] : model.spares) {
    EXPECT_TRUE(held.erase(guid)) << guid;
    for (const int dg_id : dg_ids) pools[dg_id].insert(guid);
  }
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(manager.dg_spares(), pools);
  for (const auto& [guid, pd] : drives)
    EXPECT_EQ((pd->flags() & dvapi::PDF_HOTSPARE) != 0, model.spares.contains(guid)) << guid;
}

TEST_F(Hotspares, MapsAndFlagsFollowAPlainModelThroughARandomRun) {
  HoldServiceLock hold;
  std::vector<std::string> guids;
  for (int i = 0; i < 6; ++i) guids.push_back(drive("dravo.fake:" + std::to_string(i))->guid());
  // The fixed seed repeats the same sequence of operations with a given standard library, so a
  // failing step can be reproduced.
  std::mt19937 random(20240611);
  auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
  Model model;
  auto manager = std::make_unique<HotspareManager>(get_config());

  for (int step = 0; step < 400; ++step) {
    const std::string& guid = guids[pick(static_cast<int>(guids.size()))];
    // Yields -1 to 3, which makes the global pool one of the five groups.
    const int dg_id = pick(5) - 1;
    switch (pick(5)) {
      case 0:
      case 1: {
        std::set<int> dg_ids;
        // Draws zero, one or two groups; equal draws collapse into one. Zero covers spares for no
        // group.
        for (int n = pick(3); n > 0; --n) dg_ids.insert(pick(5) - 1);
        manager->add(drives_.at(guid), dg_ids);
        model.add(guid, dg_ids);
        break;
      }
      case 2:
        manager->remove_pd(guid);
        // The model's pools stay untouched, as remove_pd leaves emptied entries behind.
        model.spares.erase(guid);
        break;
      case 3:
        manager->remove_dg(dg_id);
        model.remove_dg(dg_id);
        break;
      case 4:
        manager->save();
        manager = std::make_unique<HotspareManager>(get_config());
        manager->load(drives_);
        model.restart();
        break;
    }
    SCOPED_TRACE("step " + std::to_string(step));
    expect_matches(*manager, model, drives_);
    // Once the two have diverged, later steps would report the same difference again.
    if (HasFailure()) return;
  }
}

TEST_F(Hotspares, AssignmentsSurviveACommitAndReload) {
  HoldServiceLock hold;
  manager_.add(drive("dravo.fake:a"), {0, 2});
  manager_.add(drive("dravo.fake:b"), {kGlobal});
  manager_.add(drive("dravo.fake:c"), {2});
  const auto stray = drive("dravo.fake:stray");
  manager_.add(drive("dravo.fake:idle"), {});
  manager_.save();
  auto config = get_config();
  (*config->mutable_hotspares())[1].add_pd_guids("nqn.test:gone");
  ASSERT_EQ(save_config(*config, nullptr), 0);
  const Assignments before = manager_.spare_dgs();
  const auto pools_before = manager_.dg_spares();

  // A restart: the shared record is read from the file again, the drives come
  // back with their stored flags, a stray hot-spare flag among them.
  config.reset();
  release_process_singletons();
  ASSERT_EQ(create_process_singletons(), 0);
  // Sets up the flags as a restart might find them: cleared on the assigned spares, set on two
  // drives that no saved list names. load() has to correct both.
  for (const auto& [guid, pd] : drives_) set_flags(*pd, 0, dvapi::PDF_HOTSPARE);
  set_flags(*stray, dvapi::PDF_HOTSPARE, 0);
  set_flags(*drives_.at("dravo.fake:idle"), dvapi::PDF_HOTSPARE, 0);
  HotspareManager reloaded(get_config());
  reloaded.load(drives_);

  Assignments expected = before;
  expected.erase("dravo.fake:idle");
  EXPECT_EQ(reloaded.spare_dgs(), expected);
  auto expected_pools = pools_before;
  // Group 1 keeps an empty pool although its one GUID was dropped. The save below therefore writes
  // an empty list for it, without the unknown GUID.
  expected_pools[1];  // the entry of the unknown GUID's group
  EXPECT_EQ(reloaded.dg_spares(), expected_pools);
  for (const auto& [guid, pd] : drives_) EXPECT_EQ(flagged(*pd), expected.contains(guid)) << guid;
  EXPECT_TRUE(log_.has("warning Hotspare nqn.test:gone for dg 1 is no configured PD, dropped"));
  EXPECT_TRUE(log_.has("debug hotpare for dg 1: nqn.test:gone"));

  reloaded.save();
  const std::map<int, std::vector<std::string>> lists = {
      {kGlobal, {"dravo.fake:b"}}, {0, {"dravo.fake:a"}}, {1, {}}, {2, {"dravo.fake:a", "dravo.fake:c"}}};
  EXPECT_EQ(saved_lists(), lists);
}

}  // namespace
}  // namespace drive_test
