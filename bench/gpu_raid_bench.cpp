// The GPU module's data path on the emulated GPU, RAID5 4+1 and RAID6 6+2 on
// members backed by memory: full-stripe writes, 4 KiB random reads and writes,
// degraded reads; and on the same geometry ISA-L's parity rate, the module's
// own parity step and a plain memory copy, with their ratios.
//
//   build/bench/gpu_raid_bench --benchmark_counters_tabular=true
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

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
  int data() const { return mode == kRaid5 ? members - 1 : members - 2; }
  int parity() const { return mode == kRaid5 ? 1 : 2; }
};

const Geometry kGeometries[] = {{kRaid5, 5}, {kRaid6, 8}};

// The rig of the geometry and health asked for last, members in memory; one
// at a time, since a process has one machine.
struct CurrentRig {
  int key = -1;
  std::unique_ptr<rig::DataPathRig> rig;
};
CurrentRig& current_rig() {
  static CurrentRig current;
  return current;
}

rig::DataPathRig& rig_for(int geometry, bool degraded) {
  CurrentRig& current = current_rig();
  const int key = geometry * 2 + (degraded ? 1 : 0);
  if (current.key != key) {
    current.rig.reset();
    ::setenv("DRAVO_TEST_TMP", "/dev/shm/dravo-bench", 1);
    const Geometry& g = kGeometries[geometry];
    current.rig = std::make_unique<rig::DataPathRig>(
        rig::RigOptions{.mode = g.mode, .members = g.members, .queues_per_drive = 4, .cpu_queues = 4,
                        .member_bytes = 64ull << 20});
    if (degraded) current.rig->set_member_state(1, 6);
    current.key = key;
  }
  return *current.rig;
}

void label(benchmark::State& state) {
  state.SetLabel(kGeometries[state.range(0)].mode == kRaid5 ? "RAID5 4+1" : "RAID6 6+2");
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(1);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Rows per command: whole rows, at most 1 MiB.
std::uint32_t stripe_command_blocks(const Geometry& g) { return (256 / g.data()) * g.data(); }

void BM_FullStripeWrite(benchmark::State& state) {
  label(state);
  const Geometry& g = kGeometries[state.range(0)];
  rig::DataPathRig& r = rig_for(static_cast<int>(state.range(0)), false);
  const std::uint32_t blocks = stripe_command_blocks(g);
  const auto data = random_bytes(std::size_t{blocks} * kBlock);
  const std::uint64_t span = r.total_blocks() / blocks;
  std::uint64_t next = 0;
  for (auto _ : state) {
    std::vector<rig::Pending> batch;
    for (int i = 0; i < kDepth; ++i, ++next) {
      batch.push_back(r.submit_write((next % span) * blocks, data, 1 + i % 4));
    }
    for (auto& p : batch) {
      if (r.wait(p) != 0) state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kDepth * std::int64_t{blocks} * kBlock);
}

void random_io(benchmark::State& state, bool write, bool degraded) {
  label(state);
  rig::DataPathRig& r = rig_for(static_cast<int>(state.range(0)), degraded);
  const auto data = random_bytes(kBlock);
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    std::vector<rig::Pending> batch;
    for (int i = 0; i < 2 * kDepth; ++i) {
      const std::uint64_t block = rng() % r.total_blocks();
      batch.push_back(write ? r.submit_write(block, data, 1 + i % 4) : r.submit_read(block, 1, 1 + i % 4));
    }
    for (auto& p : batch) {
      if (r.wait(p) != 0) state.SkipWithError("I/O failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kDepth);
}

void BM_RandomRead4K(benchmark::State& state) { random_io(state, false, false); }
void BM_RandomWrite4K(benchmark::State& state) { random_io(state, true, false); }

void BM_DegradedRead(benchmark::State& state) {
  label(state);
  const Geometry& g = kGeometries[state.range(0)];
  rig::DataPathRig& r = rig_for(static_cast<int>(state.range(0)), true);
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
  label(state);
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
  label(state);
  const Geometry& g = kGeometries[state.range(0)];
  rig::DataPathRig& r = rig_for(static_cast<int>(state.range(0)), false);
  const auto rate = [](auto&& body, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) body();
    return rounds / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  RowBuffers row(g.data() + 2);
  auto** vectors = reinterpret_cast<void**>(row.pointers.data());
  const std::uint32_t blocks = stripe_command_blocks(g);
  const auto data = random_bytes(std::size_t{blocks} * kBlock);
  std::vector<std::uint8_t> copy(data.size());
  for (auto _ : state) {
    const double isal = rate([&] { g.parity() == 1 ? xor_gen(g.data() + 1, kBlock, vectors)
                                                   : pq_gen(g.data() + 2, kBlock, vectors); }, 20000);
    const double module = rate([&] { parity_gen(row.pointers.data(), g.data(), g.parity()); }, 20000);
    const double memcpy_rate = rate([&] { std::memcpy(copy.data(), data.data(), data.size()); }, 200);
    const double writes = rate([&] {
      rig::Pending p = r.submit_write(0, data, 1);
      r.wait(p);
    }, 50);
    state.counters["parity_vs_isal"] = module / isal;
    state.counters["write_vs_memcpy"] = writes / memcpy_rate;
  }
}

#define GEOMETRIES ->Arg(0)->Arg(1)
BENCHMARK(BM_FullStripeWrite) GEOMETRIES->UseRealTime();
BENCHMARK(BM_RandomRead4K) GEOMETRIES->UseRealTime();
BENCHMARK(BM_RandomWrite4K) GEOMETRIES->UseRealTime();
BENCHMARK(BM_DegradedRead) GEOMETRIES->UseRealTime();
BENCHMARK(BM_ParityIsal) GEOMETRIES;
BENCHMARK(BM_ParityModule) GEOMETRIES;
BENCHMARK(BM_MemoryCopy) GEOMETRIES;
BENCHMARK(BM_Ratios) GEOMETRIES->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  current_rig().rig.reset();  // the kernels end before the process does
  return 0;
}
