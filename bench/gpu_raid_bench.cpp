// The GPU module's data path on the emulated GPU, RAID5 4+1 and RAID6 6+2 on
// members backed by memory: full-stripe writes, 4 KiB random reads and writes,
// degraded reads, random reads of the group against one member alone; and on the same geometry ISA-L's parity rate, the module's
// own parity step and a plain memory copy, with their ratios. Background work
// on those and on RAID1 x2 and RAID10 x4: the rebuild and consistency-check
// rates of an idle group, and full-stripe writes on RAID5 4+1 while a member
// rebuilds, against the same writes with no rebuild.
//
//   build/bench/gpu_raid_bench --benchmark_counters_tabular=true
//
// The data path's figures, each against its reference measured in the same
// run, three repetitions with their min, median and max:
//
//   build/bench/gpu_raid_bench --benchmark_counters_tabular=true
//       --benchmark_filter='Ratios|ReadScaling|WriteLatency|RebuildScaling'
//
// What an idle rig's polling costs (processor milliseconds a second):
//
//   build/bench/gpu_raid_bench --benchmark_filter=IdleCpu
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <isa-l/raid.h>

#include "server/gpu/parity.h"
#include "server/gpu/raid_layout.h"
#include "server/gpu/tests/data_path_rig.h"

namespace {

constexpr std::uint32_t kBlock = 4096;
constexpr int kDepth = 8;  // commands in flight

struct Geometry {
  RaidMode mode;
  int members;
  const char* name;
  int data() const { return raid_data_columns({mode, static_cast<std::uint16_t>(members), 0}); }
  int parity() const { return raid_parity_count(mode); }
};

// The parity geometries first: the data-path benchmarks run on those two.
const Geometry kGeometries[] = {{kRaid5, 5, "RAID5 4+1"},
                                {kRaid6, 8, "RAID6 6+2"},
                                {kRaid1, 2, "RAID1 x2"},
                                {kRaid10, 4, "RAID10 x4"},
                                {kRaid0, 1, "one member (RAID0 x1)"}};
constexpr int kOneMember = 4;

constexpr std::uint64_t kMemberBytes = 64ull << 20;
// Background rates: small members, so each measurement stays short.
constexpr std::uint64_t kBackgroundMemberBytes = 16ull << 20;
// Pacing: members large enough that the rebuild outlasts the writes measured.
constexpr std::uint64_t kPacingMemberBytes = 256ull << 20;
constexpr const char* kBenchRoot = "/dev/shm/dravo-bench";

struct RigKind {
  int geometry = 0;
  bool degraded = false;       // member 1 missing
  bool written_whole = false;  // every block written once, so parity and mirrors agree
  std::uint64_t member_bytes = kMemberBytes;
  bool operator==(const RigKind&) const = default;
};

// The rig of the kind asked for last; one at a time, since a process has one
// machine. The controllers keep their blocks in memory, so the figures are the
// GPU module's, its queues' and the driver's pools', not the file system's.
struct CurrentRig {
  RigKind kind;
  std::unique_ptr<rig::DataPathRig> rig;
};
CurrentRig& current_rig() {
  static CurrentRig current;
  return current;
}

void label(benchmark::State& state) { state.SetLabel(kGeometries[state.range(0)].name); }

// The geometry and the vector unit the module's parity loops run on.
void parity_label(benchmark::State& state) {
  state.SetLabel(std::string(kGeometries[state.range(0)].name) + ", " + vector_unit_name());
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(1);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Rows per command: whole rows, at most 1 MiB.
std::uint32_t stripe_command_blocks(const Geometry& g) { return (256 / g.data()) * g.data(); }

// A command's data in the rig's pool, written from there uncopied as a driver
// hands over a caller's locked pages, so the writes measured move only the
// bytes the data path needs.
class HeldData {
 public:
  HeldData(rig::DataPathRig& r, std::span<const std::uint8_t> data) : rig_(r), pages_(r.hold_pages(data)) {}
  ~HeldData() { rig_.release_pages(pages_); }
  HeldData(const HeldData&) = delete;
  HeldData& operator=(const HeldData&) = delete;
  const std::vector<std::uint32_t>& pages() const { return pages_; }
  std::uint64_t blocks() const { return pages_.size(); }
  std::uint64_t bytes() const { return blocks() * kBlock; }

 private:
  rig::DataPathRig& rig_;
  std::vector<std::uint32_t> pages_;
};

// kDepth full-stripe commands of `data` in flight, the group's command slots
// from `first` on (wrapping); false if one failed.
bool write_stripes(rig::DataPathRig& r, const HeldData& data, std::uint64_t first) {
  const std::uint64_t blocks = data.blocks();
  const std::uint64_t span = r.total_blocks() / blocks;
  std::vector<rig::Pending> batch;
  for (int i = 0; i < kDepth; ++i) {
    batch.push_back(r.submit_write_held(((first + i) % span) * blocks, data.pages(), 1 + i % 4));
  }
  bool ok = true;
  for (auto& p : batch) ok = r.wait(p) == 0 && ok;
  return ok;
}

void write_whole(rig::DataPathRig& r, const Geometry& g) {
  const std::uint32_t blocks = stripe_command_blocks(g);
  const auto bytes = random_bytes(std::size_t{blocks} * kBlock);
  const HeldData data(r, bytes);
  const std::uint64_t commands = r.total_blocks() / blocks;
  for (std::uint64_t c = 0; c < commands; c += kDepth) write_stripes(r, data, c);  // the last batch may wrap
  if (const std::uint64_t rest = r.total_blocks() % blocks) {
    r.write(commands * blocks, std::span(bytes).first(rest * kBlock));
  }
}

rig::DataPathRig& rig_for(const RigKind& kind) {
  CurrentRig& current = current_rig();
  if (!current.rig || current.kind != kind) {
    current.rig.reset();
    ::setenv("DRAVO_TEST_TMP", kBenchRoot, 1);
    const Geometry& g = kGeometries[kind.geometry];
    current.rig = std::make_unique<rig::DataPathRig>(
        rig::RigOptions{.mode = g.mode, .members = g.members, .queues_per_drive = 4, .cpu_queues = 4,
                        .member_bytes = kind.member_bytes, .members_in_memory = true});
    if (kind.written_whole) write_whole(*current.rig, g);
    if (kind.degraded) current.rig->set_member_state(1, kPdStateMissing);
    current.kind = kind;
  }
  return *current.rig;
}

rig::DataPathRig& rig_for(const benchmark::State& state, bool degraded = false) {
  return rig_for({.geometry = static_cast<int>(state.range(0)), .degraded = degraded});
}

void BM_FullStripeWrite(benchmark::State& state) {
  label(state);
  const Geometry& g = kGeometries[state.range(0)];
  rig::DataPathRig& r = rig_for(state);
  const std::uint32_t blocks = stripe_command_blocks(g);
  const HeldData data(r, random_bytes(std::size_t{blocks} * kBlock));
  std::uint64_t next = 0;
  for (auto _ : state) {
    if (!write_stripes(r, data, next)) state.SkipWithError("write failed");
    next += kDepth;
  }
  state.SetBytesProcessed(state.iterations() * kDepth * std::int64_t{blocks} * kBlock);
}

// One batch of `in_flight` random 4 KiB reads or writes; false if one failed.
bool random_batch(rig::DataPathRig& r, int in_flight, bool write, std::mt19937_64& rng) {
  static const auto data = random_bytes(kBlock);
  std::vector<rig::Pending> batch;
  for (int i = 0; i < in_flight; ++i) {
    const std::uint64_t block = rng() % r.total_blocks();
    batch.push_back(write ? r.submit_write(block, data, 1 + i % 4) : r.submit_read(block, 1, 1 + i % 4));
  }
  bool ok = true;
  for (auto& p : batch) ok = r.wait(p) == 0 && ok;
  return ok;
}

void random_io(benchmark::State& state, bool write, bool degraded) {
  label(state);
  rig::DataPathRig& r = rig_for(state, degraded);
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    if (!random_batch(r, 2 * kDepth, write, rng)) state.SkipWithError("I/O failed");
  }
  state.SetItemsProcessed(state.iterations() * 2 * kDepth);
}

void BM_RandomRead4K(benchmark::State& state) { random_io(state, false, false); }
void BM_RandomWrite4K(benchmark::State& state) { random_io(state, true, false); }

void BM_DegradedRead(benchmark::State& state) {
  label(state);
  const Geometry& g = kGeometries[state.range(0)];
  rig::DataPathRig& r = rig_for(state, true);
  const std::uint32_t blocks = stripe_command_blocks(g);
  const std::uint64_t span = r.total_blocks() / blocks;
  std::uint64_t next = 0;
  for (auto _ : state) {
    std::vector<rig::Pending> batch;
    for (int i = 0; i < kDepth; ++i, ++next) batch.push_back(r.submit_read((next % span) * blocks, blocks, 1 + i % 4));
    for (auto& p : batch) {
      if (r.wait(p) != 0) state.SkipWithError("read failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kDepth * std::int64_t{blocks} * kBlock);
}

// 4 KiB random reads of RAID5 4+1 against one member alone (a one-member group
// on the same path), at the same reads in flight per member: IOPS of the group
// / (members x IOPS of the member).
void BM_ReadScaling(benchmark::State& state) {
  constexpr int kPerMember = 4;
  constexpr int kBatches = 4000;
  const Geometry& g = kGeometries[0];
  state.SetLabel(std::string(g.name) + " / " + std::to_string(g.members) + " x one member");
  const auto iops = [&](int geometry, int in_flight) {
    rig::DataPathRig& r = rig_for({.geometry = geometry});
    std::mt19937_64 rng(3);
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < kBatches; ++b) {
      if (!random_batch(r, in_flight, false, rng)) return -1.0;
    }
    return kBatches * in_flight / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    const double group = iops(0, kPerMember * g.members);
    const double member = iops(kOneMember, kPerMember);
    if (group < 0 || member < 0) {
      state.SkipWithError("read failed");
      break;
    }
    state.counters["group_kIOPS"] = group / 1e3;
    state.counters["member_kIOPS"] = member / 1e3;
    state.counters["read_scaling"] = group / (g.members * member);
  }
}

// One row's blocks, aligned for ISA-L.
struct RowBuffers {
  explicit RowBuffers(int blocks) {
    for (int i = 0; i < blocks; ++i) {
      auto* b = static_cast<std::uint64_t*>(std::aligned_alloc(64, kBlock));
      std::memset(b, i * 37 + 1, kBlock);
      pointers.push_back(b);
    }
  }
  ~RowBuffers() {
    for (auto* p : pointers) std::free(p);
  }
  std::vector<std::uint64_t*> pointers;
};

// The parity of a row of 4 KiB blocks, data bytes per second.
void BM_ParityIsal(benchmark::State& state) {
  label(state);
  const Geometry& g = kGeometries[state.range(0)];
  RowBuffers row(g.data() + 2);
  auto** vectors = reinterpret_cast<void**>(row.pointers.data());
  for (auto _ : state) {
    if (g.parity() == 1) xor_gen(g.data() + 1, kBlock, vectors);
    else pq_gen(g.data() + 2, kBlock, vectors);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * g.data() * std::int64_t{kBlock});
}

void BM_ParityModule(benchmark::State& state) {
  parity_label(state);
  const Geometry& g = kGeometries[state.range(0)];
  RowBuffers row(g.data() + 2);
  for (auto _ : state) {
    parity_gen(row.pointers.data(), g.data(), g.parity());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * g.data() * std::int64_t{kBlock});
}

// A plain copy of the bytes one full-stripe write command carries.
void BM_MemoryCopy(benchmark::State& state) {
  label(state);
  const Geometry& g = kGeometries[state.range(0)];
  const std::size_t bytes = std::size_t{stripe_command_blocks(g)} * kBlock;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The ratios, measured back to back on one geometry: the module's parity step
// against ISA-L's, and full-stripe writes against a memory copy of their bytes.
void BM_Ratios(benchmark::State& state) {
  parity_label(state);
  const Geometry& g = kGeometries[state.range(0)];
  rig::DataPathRig& r = rig_for(state);
  const auto rate = [](auto&& body, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) body();
    return rounds / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  RowBuffers row(g.data() + 2);
  auto** vectors = reinterpret_cast<void**>(row.pointers.data());
  const std::uint32_t blocks = stripe_command_blocks(g);
  const auto data = random_bytes(std::size_t{blocks} * kBlock);
  const HeldData held(r, data);
  std::vector<std::uint8_t> copy(data.size());
  for (auto _ : state) {
    const double isal = rate([&] { g.parity() == 1 ? xor_gen(g.data() + 1, kBlock, vectors)
                                                   : pq_gen(g.data() + 2, kBlock, vectors); }, 20000);
    const double module = rate([&] { parity_gen(row.pointers.data(), g.data(), g.parity()); }, 20000);
    const double memcpy_rate = rate([&] { std::memcpy(copy.data(), data.data(), data.size()); }, 200);
    const double writes = kDepth * rate([&] { write_stripes(r, held, 0); }, 20);  // as BM_FullStripeWrite
    state.counters["parity_vs_isal"] = module / isal;
    state.counters["write_vs_memcpy"] = writes / memcpy_rate;
  }
}

// One 1 MiB full-stripe write at a time on RAID5 4+1 against one memory copy
// of its bytes, the fastest of many of each: the path's own latency, with as
// little of the machine's load in it as a sample can have.
void BM_WriteLatency(benchmark::State& state) {
  constexpr int kSamples = 300;
  const Geometry& g = kGeometries[0];
  state.SetLabel(std::string(g.name) + ", depth 1 / one memcpy");
  rig::DataPathRig& r = rig_for({.geometry = 0});
  const std::uint32_t blocks = stripe_command_blocks(g);
  const auto data = random_bytes(std::size_t{blocks} * kBlock);
  const HeldData held(r, data);
  std::vector<std::uint8_t> copy(data.size());
  const auto fastest = [](auto&& body) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < kSamples; ++i) {
      const auto start = std::chrono::steady_clock::now();
      body();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  };
  const std::uint64_t span = r.total_blocks() / blocks;
  std::uint64_t next = 0;
  bool failed = false;
  for (auto _ : state) {
    const double write = fastest([&] {
      rig::Pending p = r.submit_write_held((next++ % span) * blocks, held.pages(), 1);
      failed |= r.wait(p) != 0;
    });
    const double memcpy_time = fastest([&] {
      std::memcpy(copy.data(), data.data(), data.size());
      benchmark::ClobberMemory();
    });
    if (failed) {
      state.SkipWithError("write failed");
      break;
    }
    state.counters["write_us"] = write * 1e6;
    state.counters["memcpy_us"] = memcpy_time * 1e6;
    state.counters["latency_vs_memcpy"] = write / memcpy_time;
  }
}

// The processor time the kernels and the controllers take while there is no
// work at all, per second: the price of their polling.
void BM_IdleCpu(benchmark::State& state) {
  constexpr auto kSettle = std::chrono::milliseconds(500);
  constexpr auto kSpell = std::chrono::seconds(3);
  state.SetLabel("RAID5 4+1 rig, no I/O");
  rig_for({.geometry = 0});
  const auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  for (auto _ : state) {
    std::this_thread::sleep_for(kSettle);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(kSpell);
    state.counters["idle_cpu_ms_per_s"] = (cpu_seconds() - before) * 1e3 / std::chrono::duration<double>(kSpell).count();
  }
}

// Background work: the host's side of a rebuild and a consistency check, and
// the progress the kernels publish on the control page.
constexpr int kReplaced = 1;  // a member of every geometry
constexpr std::uint8_t kNormalSpeed = 4;  // an idle group rebuilds at full pace at any speed
constexpr std::uint16_t kOptimal = 2;
constexpr std::uint8_t kAutoFix = 2;
constexpr std::uint64_t kSector = 512;
constexpr auto kStartLimit = std::chrono::seconds(3);  // no progress by then: the work never started
constexpr auto kFinishLimit = std::chrono::seconds(30);

struct Progress {
  std::uint64_t pos = 0, end = 0;
  bool ours = false;  // the page shows the rig's group in progress
  bool complete() const { return ours && end != 0 && pos == end; }
};

Progress progress(rig::DataPathRig& r) {
  const IPCPage& page = r.page();
  Progress p;
  p.pos = *static_cast<const volatile std::uint64_t*>(&page.progress_pos);
  p.end = *static_cast<const volatile std::uint64_t*>(&page.progress_end);
  p.ours = *static_cast<const volatile std::int16_t*>(&page.progress_dg) == rig::DataPathRig::kDg;
  return p;
}

// With the kernels stopped: no progress shown, so what the page shows next is the new launch's.
void clear_progress(rig::DataPathRig& r) {
  r.page().progress_dg = -1;
  r.page().progress_pos = r.page().progress_end = 0;
}

// Waits for the page to show the rig's group with `reached`; empty, or why it gave up.
template <class Reached>
std::string wait_progress(rig::DataPathRig& r, Reached reached) {
  const auto start = std::chrono::steady_clock::now();
  bool started = false;
  for (;;) {
    const Progress p = progress(r);
    if (reached(p)) return {};
    started = started || p.ours;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!started && waited > kStartLimit) return "no progress published";
    if (waited > kFinishLimit) {
      return "timed out at " + std::to_string(p.pos) + " of " + std::to_string(p.end) + " sectors" +
             (r.page().cc_events_pending != 0 ? ", check events pending" : "");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// With the kernels stopped: the member is swapped for a drive blank from
// member block `from` on, in rebuild state from there, at the group's rebuild speed.
void arm_rebuild(rig::DataPathRig& r, std::uint8_t speed, std::uint64_t from = 0) {
  sim::ImageStore& image = r.controller(kReplaced).image();
  image.trim(from * kBlock, image.size() - from * kBlock);
  r.slot().rebuild_speed = speed;
  r.set_member_state(kReplaced, kPdStateRebuild, static_cast<std::int64_t>(from * kBlock / kSector));
  clear_progress(r);
}

// Seconds from the relaunch until the work armed with the kernels stopped is
// complete; negative (with the reason given to the state) when it is not.
double time_to_complete(benchmark::State& state, rig::DataPathRig& r) {
  const auto start = std::chrono::steady_clock::now();
  r.launch_kernels();
  const std::string failure = wait_progress(r, [](const Progress& p) { return p.complete(); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  return failure.empty() ? seconds : -1;
}

rig::DataPathRig& background_rig(int geometry) {
  return rig_for({.geometry = geometry, .written_whole = true, .member_bytes = kBackgroundMemberBytes});
}

// A member replaced by a blank one rebuilds on an otherwise idle group: the
// seconds it takes and the bytes written to it; negative seconds when it failed.
double rebuild_member(benchmark::State& state, rig::DataPathRig& r, std::uint64_t& bytes) {
  r.stop_kernels();
  arm_rebuild(r, kNormalSpeed);
  const double seconds = time_to_complete(state, r);
  bytes = progress(r).end * kSector;
  r.set_member_state(kReplaced, kPdStateOnline);  // the host answers
  return seconds;
}

// Bytes written to the rebuilt member per second.
void BM_RebuildRate(benchmark::State& state) {
  label(state);
  rig::DataPathRig& r = background_rig(static_cast<int>(state.range(0)));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t written = 0;
    const double seconds = rebuild_member(state, r, written);
    if (seconds < 0) break;
    state.SetIterationTime(seconds);
    bytes += static_cast<std::int64_t>(written);
  }
  state.SetBytesProcessed(bytes);
}

// Sequential 1 MiB writes over one member alone (a one-member group on the same
// path), kDepth in flight, a few times over: bytes per second, negative when one failed.
double member_write_rate(rig::DataPathRig& r) {
  constexpr std::uint32_t kCommandBlocks = 256;
  constexpr int kPasses = 4;
  const HeldData data(r, random_bytes(std::size_t{kCommandBlocks} * kBlock));
  const std::uint64_t batches = r.total_blocks() / kCommandBlocks / kDepth * kPasses;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t b = 0; b < batches; ++b) {
    if (!write_stripes(r, data, b * kDepth)) return -1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(batches) * kDepth * data.bytes() / seconds;
}

// The rebuild of a RAID5 4+1 member against what one member takes alone:
// bytes written to the rebuilt member per second / the member's sequential write rate.
void BM_RebuildScaling(benchmark::State& state) {
  const Geometry& g = kGeometries[0];
  state.SetLabel(std::string(g.name) + " rebuild / one member's sequential writes");
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    const double seconds = rebuild_member(state, background_rig(0), bytes);
    if (seconds < 0) break;
    const double member = member_write_rate(rig_for({.geometry = kOneMember, .member_bytes = kBackgroundMemberBytes}));
    if (member < 0) {
      state.SkipWithError("write failed");
      break;
    }
    state.counters["rebuild_MBps"] = bytes / seconds / 1e6;
    state.counters["member_MBps"] = member / 1e6;
    state.counters["rebuild_vs_member"] = bytes / seconds / member;
  }
}

// A consistency check with auto-fix over an optimal group written whole, so it
// finds nothing to fix: bytes read from all members per second.
void BM_CheckRate(benchmark::State& state) {
  label(state);
  const Geometry& g = kGeometries[state.range(0)];
  rig::DataPathRig& r = background_rig(static_cast<int>(state.range(0)));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    r.stop_kernels();
    r.slot().state = kOptimal;
    r.slot().cc_policy = kAutoFix;
    r.slot().sync_pos = 0;
    clear_progress(r);
    const double seconds = time_to_complete(state, r);
    const std::uint64_t end = progress(r).end;
    const bool events = r.page().cc_events_pending != 0;
    r.stop_kernels();  // the host ends the check
    r.slot().cc_policy = 0;
    r.slot().sync_pos = ~0ull;
    r.launch_kernels();
    if (seconds < 0) break;
    if (events) {
      state.SkipWithError("the check found inconsistencies in a group written whole");
      break;
    }
    state.SetIterationTime(seconds);
    bytes += static_cast<std::int64_t>(end * kSector * g.members);
  }
  state.SetBytesProcessed(bytes);
}

// Full-stripe writes for a fixed amount of data: bytes and seconds.
struct Rate {
  double bytes = 0, seconds = 0;
  double per_second() const { return seconds > 0 ? bytes / seconds : 0; }
  void add(double more_bytes, double more_seconds) { bytes += more_bytes, seconds += more_seconds; }
};

constexpr int kPacedBatches = 48;

// Writes over the first kPacedBatches * kDepth command slots of the group.
void write_for_a_while(rig::DataPathRig& r, const HeldData& data, Rate& rate) {
  const auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < kPacedBatches; ++b) write_stripes(r, data, std::uint64_t{kDepth} * b);
  rate.add(double(kPacedBatches) * kDepth * data.bytes(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The same writes while the member rebuilds from block `from` on; empty, or why
// the figure does not hold.
std::string write_during_rebuild(rig::DataPathRig& r, const HeldData& data, std::uint8_t speed,
                                 std::uint64_t from, Rate& writes, Rate& rebuild) {
  r.stop_kernels();
  arm_rebuild(r, speed, from);
  r.launch_kernels();
  std::string failure = wait_progress(r, [](const Progress& p) { return p.ours; });
  if (failure.empty()) {
    const Progress before = progress(r);
    const double seconds = writes.seconds;
    write_for_a_while(r, data, writes);
    const Progress after = progress(r);
    rebuild.add(double(after.pos - before.pos) * kSector, writes.seconds - seconds);
    if (!after.ours || after.pos == after.end) failure = "the rebuild ended before the writes did";
  }
  // Back online with the rest of its rebuilt part blank: the rig serves only
  // these full-stripe writes, which read nothing.
  r.set_member_state(kReplaced, kPdStateOnline);
  return failure;
}

// Full-stripe writes on RAID5 4+1 while a member rebuilds at the speed given,
// against the same writes with no rebuild, back to back and in turns. The
// rebuild runs in the member's second half and the writes go to rows below it,
// so they write every member in both cases (above the cursor they would skip
// the rebuilding one).
void BM_WritesDuringRebuild(benchmark::State& state) {
  const auto speed = static_cast<std::uint8_t>(state.range(0));
  const Geometry& g = kGeometries[0];
  state.SetLabel(std::string(g.name) + ", rebuild speed " + std::to_string(speed));
  rig::DataPathRig& r = rig_for({.geometry = 0, .written_whole = true, .member_bytes = kPacingMemberBytes});
  const std::uint32_t blocks = stripe_command_blocks(g);
  const HeldData data(r, random_bytes(std::size_t{blocks} * kBlock));
  const std::uint64_t half = kPacingMemberBytes / kBlock / 2;
  if (std::uint64_t{kPacedBatches} * kDepth * blocks / g.data() > half) {
    state.SkipWithError("the writes reach the rebuild's half");
    return;
  }
  Rate idle, during, rebuild;
  bool idle_first = true;
  for (auto _ : state) {
    if (idle_first) write_for_a_while(r, data, idle);
    if (const std::string failure = write_during_rebuild(r, data, speed, half, during, rebuild); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    if (!idle_first) write_for_a_while(r, data, idle);
    idle_first = !idle_first;
  }
  state.counters["idle_MBps"] = idle.per_second() / 1e6;
  state.counters["write_MBps"] = during.per_second() / 1e6;
  state.counters["write_ratio"] = idle.per_second() > 0 ? during.per_second() / idle.per_second() : 0;
  state.counters["rebuild_MBps"] = rebuild.per_second() / 1e6;
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// The figures of the data path's table: three runs, with their min and max next to the median.
#define TABLE_FIGURE \
  ->Iterations(1)->Repetitions(3)->ComputeStatistics("min", smallest)->ComputeStatistics("max", largest)->UseRealTime()

#define GEOMETRIES ->Arg(0)->Arg(1)
BENCHMARK(BM_FullStripeWrite) GEOMETRIES->UseRealTime();
BENCHMARK(BM_RandomRead4K) GEOMETRIES->UseRealTime();
BENCHMARK(BM_RandomWrite4K) GEOMETRIES->UseRealTime();
BENCHMARK(BM_DegradedRead) GEOMETRIES->UseRealTime();
BENCHMARK(BM_ReadScaling) TABLE_FIGURE;
BENCHMARK(BM_ParityIsal) GEOMETRIES;
BENCHMARK(BM_ParityModule) GEOMETRIES;
BENCHMARK(BM_MemoryCopy) GEOMETRIES;
BENCHMARK(BM_Ratios) GEOMETRIES TABLE_FIGURE;
BENCHMARK(BM_WriteLatency) TABLE_FIGURE;
BENCHMARK(BM_IdleCpu) TABLE_FIGURE;
BENCHMARK(BM_RebuildRate)->DenseRange(0, 3)->Iterations(2)->UseManualTime();
BENCHMARK(BM_RebuildScaling) TABLE_FIGURE;
BENCHMARK(BM_CheckRate)->DenseRange(0, 3)->Iterations(2)->UseManualTime();
BENCHMARK(BM_WritesDuringRebuild)->Arg(32)->Arg(1)->Iterations(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  current_rig().rig.reset();  // the kernels end before the process does
  std::filesystem::remove_all(kBenchRoot);  // the member images
  return 0;
}
