/*
 * Builds a simulated machine of NVMe drives, joins them into one RAID group run by the GPU
 * kernels, and lets a test issue commands to that group as the host would. The constructor works
 * in a fixed order: machine, shared memory, each drive's admin and I/O queues, the group's own
 * queues, the upload to the GPU, then the kernel launch. A command goes from submit or post into a
 * group submission ring and a tail word in shared memory; its answer comes back through a
 * completion ring, which reap_completions drains into a list that wait searches. The queue records
 * in records_ tie the two sides together and must be complete before upload copies them.
 */
#include "server/gpu/tests/data_path_rig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/gpu/gpu.h"
#include "platform/sim/machine/nvme_defs.h"
#include "platform/sim/machine/physical_memory.h"
#include "platform/sim/mmio.h"
#include "platform/sim/testing/test_folder.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/gpu/gpu_interface.h"

namespace rig {
namespace {

using namespace sim::nvme;

// One block of the group is one page, so a command's block count is also the number of data pages
// it needs.
constexpr std::uint64_t kPage = 4096;
// 24 MiB is 6144 pages, and the first is reserved, which leaves 6143 for data and PRP lists.
constexpr std::uint64_t kKernelPoolBytes = 24ull << 20;
constexpr std::uint32_t kMemberQueueLog2 = 9;  // 512 entries
constexpr std::uint32_t kMemberDepth = 1u << kMemberQueueLog2;
constexpr std::uint32_t kAdminDepth = 64;
constexpr auto kWaitLimit = std::chrono::seconds(10);

// The condition is tested before the clock, so one that already holds succeeds at once. It runs
// many times and may have effects of its own, as the reaping in wait does. False means that
// kWaitLimit passed.
template <class F>
bool wait_until(F ready) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Capacity of the group in blocks. With 4 members of 1000 blocks: RAID 0 gives 4000, RAID 1 gives
// 1000, RAID 10 gives 2000, RAID 5 gives 3000, and any other mode gives up two members and gives
// 2000. RAID 10 halves each member first, so an odd block per member is dropped.
std::uint64_t group_blocks(RaidMode mode, int n, std::uint64_t per_member) {
  switch (mode) {
    case kRaid0: return n * per_member;
    case kRaid1: return per_member;
    case kRaid10: return n * (per_member / 2);
    case kRaid5: return (n - 1) * per_member;
    default: return (n - 2) * per_member;
  }
}

// Release order makes the ring entries written or read before the store visible to whoever loads
// the new value with acquire. The address must be aligned to 4 bytes.
void store_u32(void* at, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(at)).store(value, std::memory_order_release);
}

}  // namespace

// The block number is split over two words: 0x100000002 gives cdw10 = 2 and cdw11 = 1. The count
// is stored less one, so 8 blocks become 7, and a count of 0 would wrap; callers pass at least 1.
NvmeCommand io_command(std::uint8_t opcode, std::uint64_t block, std::uint32_t blocks) {
  NvmeCommand cmd{};
  cmd.opcode = opcode;
  cmd.cdw10 = static_cast<std::uint32_t>(block);
  cmd.cdw11 = static_cast<std::uint32_t>(block >> 32);
  cmd.cdw12 = blocks - 1;
  return cmd;
}

DataPathRig::DataPathRig(const RigOptions& options) : options_(options) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Each test gets a folder named after its suite and name; outside a test the name is "bench".
  root_ = sim_test::test_tmp_folder() / "gpu_rig" /
          (info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("bench"));
  // A failed run keeps its folder, so leftovers are cleared before new drives are made there.
  std::filesystem::remove_all(root_);
  sim_test::make_test_folder(root_);
  ::setenv("DRAVO_SIM_ROOT", root_.c_str(), 1);
  total_blocks_ = group_blocks(options_.mode, options_.members, options_.member_bytes / kPage);
  sim::gpu().inject_kernel_fault(0);  // a fault an earlier test raised in this process
  build_machine();
  build_pools();
  records_.assign(kNvmeQueuePairRecords, NvmeQueuePair{});
  // Records that no queue claims stay all ones. That is why the two queue builders write the zero
  // fields out one by one.
  std::memset(records_.data(), 0xFF, records_.size() * sizeof(NvmeQueuePair));
  for (int m = 0; m < options_.members; ++m) {
    AdminQueue q;
    q.sq = take(kAdminDepth * sizeof(NvmeCommand));
    q.cq = take(kAdminDepth * sizeof(NvmeCompletion));
    admin_.push_back(q);
    member_rings_.emplace_back();
    for (int queue = 1; queue <= options_.queues_per_drive; ++queue) {
      // 32768 bytes hold 512 commands of 64 bytes, and 8192 hold 512 completions of 16. The rings
      // are taken once per drive and used again when the drive is reset. Queue q sits at index q -
      // 1.
      member_rings_.back().emplace_back(take(32768), take(8192));
    }
    // The order matters: creating I/O queues needs the doorbell mapping made here and an admin
    // queue that is already running.
    register_doorbells(m);
    enable_controller(m);
    create_member_queues(m);
  }
  // From here on the steps use the finished member records: the group's records join them, and
  // upload copies the whole table.
  build_group_queues();
  fill_slot();
  upload();
  launch_kernels();
}

DataPathRig::~DataPathRig() {
  // The kernels run on these streams and use the memory released below, so they have to end first.
  stop_kernels();
  if (stream1_) plat::cudaStreamDestroy(stream1_);
  if (stream2_) plat::cudaStreamDestroy(stream2_);
  if (printf_buffer_) plat::cudaFree(printf_buffer_);
  // A controller still holds the queues' addresses: it must let go of them
  // before their memory is released.
  for (int m = 0; m < options_.members; ++m) disable_controller(m);
  for (int m = 0; m < static_cast<int>(member_bars_.size()); ++m) {
    plat::cudaHostUnregister(const_cast<std::uint8_t*>(controller(m).registers()));
  }
  for (const Region& r : regions_) {
    // The mapping refers to the memory, so it is removed before the memory is given back.
    plat::cudaHostUnregister(r.region->host);
    if (r.region->device == nullptr) sim::PhysicalMemory::instance().release(r.region->phys);
  }
  remove_root_unless_failed();
}

// A passing test leaves nothing; a failing one keeps its drives to be read.
void DataPathRig::remove_root_unless_failed() const {
  // Outside a test there is no result to judge by, so the folder stays.
  if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr) return;
  if (::testing::Test::HasFailure()) {
    std::cout << "[  KEPT    ] " << root_.string() << "\n";
    return;
  }
  sim_test::remove_test_folder(root_);
}

// The members take transfers of at most 32 pages, the least the host accepts of a drive.
void DataPathRig::build_machine() {
  // The size is written in whole MiB, while total_blocks_ comes from the exact byte count, so
  // member_bytes should be a multiple of 1 MiB for the two to agree.
  std::string yaml = "nvme:\n  defaults: {size: " + std::to_string(options_.member_bytes >> 20) +
                     "MiB, io_queues: 8, queue_entries: 1024, mdts_pages: 32, lba_shift: " +
                     std::to_string(options_.lba_shift) + (options_.members_in_memory ? ", in_memory: true" : "") +
                     "}\n  controllers:\n";
  // The id is the key by which controller() finds a member. The PCI bus is printed from 21 up, so
  // member 2 sits at 0000:23:00.0.
  for (int m = 0; m < options_.members; ++m) {
    yaml += "    - {id: nvme" + std::to_string(m) + ", pci: \"0000:" + std::to_string(21 + m) +
            ":00.0\", slot: " + std::to_string(m + 1) + ", serial: \"RIG" + std::to_string(m) +
            "\", nqn: \"nqn.rig:" + std::to_string(m) + "\", owner: dravo}\n";
  }
  std::string error;
  ASSERT_EQ(sim::Machine::reset(yaml, &error), 0) << error;
}

// Memory that all three parties can reach: drives use region->phys, the host uses region->host,
// and kernels use device. Each region is also kept in regions_, through which the destructor
// unregisters it, so callers need not free what they take.
DataPathRig::Region DataPathRig::take(std::uint64_t bytes, bool io_memory) {
  Region r;
  r.region = sim::PhysicalMemory::instance().allocate(bytes, kPage, 0);
  EXPECT_NE(r.region, nullptr);
  const unsigned flags = plat::cudaHostRegisterMapped | (io_memory ? plat::cudaHostRegisterIoMemory : 0u);
  EXPECT_EQ(plat::cudaHostRegister(r.region->host, bytes, flags), plat::cudaSuccess);
  void* device = nullptr;
  EXPECT_EQ(plat::cudaHostGetDevicePointer(&device, r.region->host, 0), plat::cudaSuccess);
  r.device = reinterpret_cast<std::uint64_t>(device);
  regions_.push_back(r);
  return r;
}

sim::NvmeController& DataPathRig::controller(int member) {
  return *sim::Machine::get().controller("nvme" + std::to_string(member));
}

void DataPathRig::build_pools() {
  plat::cudaSetDevice(0);
  const Region page = take(kPage);
  page_ = reinterpret_cast<IPCPage*>(page.region->host);
  page_device_ = page.device;
  // Cleared as a whole first; the fields whose resting value is -1 are set after that.
  std::memset(page_, 0, sizeof *page_);
  page_->progress_dg = -1;
  for (auto& pos : page_->rebuild_pos) pos = -1;
  kernel_pool_ = take(kKernelPoolBytes);
  gpu_pool_ = take(std::uint64_t{options_.gpu_pool_pages} * kPage);
  // One flag per page. Pages are handed out by take_kernel_page and given back by wait or
  // release_pages.
  kernel_page_used_.assign(kKernelPoolBytes / kPage, false);
  kernel_page_used_[0] = true;  // the pool's page-address table
  // Plain memory that serves as the doorbells of the group's queues, 8 bytes for each queue id.
  group_page_ = take(kPage);
  std::memset(group_page_.region->host, 0, kPage);
}

// Runs one admin command and waits for its answer, so no more than one is under way and the ring
// cannot fill. Returns the completion's status, or 0xFFFF when none arrives in time; the head and
// phase then stay where they were.
std::uint16_t DataPathRig::admin(int member, NvmeCommand cmd) {
  AdminQueue& q = admin_[member];
  sim::NvmeController& c = controller(member);
  const std::uint32_t stride = c.config().doorbell_stride;
  cmd.cid = static_cast<std::uint16_t>(q.tail);
  std::memcpy(q.sq.region->host + q.tail * sizeof cmd, &cmd, sizeof cmd);
  q.tail = (q.tail + 1) % kAdminDepth;
  // The doorbell takes the index after the new entry: the first command goes into slot 0 and rings
  // 1.
  sim::mmio_write32(c.registers() + sq_tail_doorbell(0, stride), q.tail);
  auto* slot = reinterpret_cast<Completion*>(q.cq.region->host + q.head * sizeof(Completion));
  // The phase bit is what marks an entry as new. The controller inverts it on each pass through
  // the ring, so what an earlier pass left in this slot does not match.
  const bool done = wait_until([&] {
    return completion_phase(std::atomic_ref<std::uint16_t>(slot->status).load()) == q.phase;
  });
  if (!done) return 0xFFFF;
  const std::uint16_t status = completion_status(slot->status);
  // After slot 63 the ring starts again at 0, and entries of the next pass carry the opposite
  // phase.
  if (++q.head == kAdminDepth) {
    q.head = 0;
    q.phase = !q.phase;
  }
  sim::mmio_write32(c.registers() + cq_head_doorbell(0, stride), q.head);
  return status;
}

// Brings a controller from disabled to ready with an empty admin queue. Also used after a drive
// has been pulled and put back, so all positions start over.
void DataPathRig::enable_controller(int member) {
  sim::NvmeController& c = controller(member);
  AdminQueue& q = admin_[member];
  // A cleared entry has phase 0 and a controller's first pass writes 1, so the phase starts out
  // true. An old entry left in the ring could be taken for an answer.
  std::memset(q.sq.region->host, 0, kAdminDepth * sizeof(NvmeCommand));
  std::memset(q.cq.region->host, 0, kAdminDepth * sizeof(NvmeCompletion));
  q.tail = q.head = 0;
  q.phase = true;
  volatile std::uint8_t* regs = c.registers();
  auto write = [&](std::uint32_t offset, std::uint32_t value) { sim::mmio_write32(regs + offset, value); };
  // The queue sizes and addresses must be in place before the enable bit is set, because the
  // controller takes them up at that moment. Sizes are stored less one: 64 entries each way give
  // 0x003F003F.
  write(kRegAqa, ((kAdminDepth - 1) << 16) | (kAdminDepth - 1));
  write(kRegAsq, static_cast<std::uint32_t>(q.sq.region->phys));
  write(kRegAsq + 4, static_cast<std::uint32_t>(q.sq.region->phys >> 32));
  write(kRegAcq, static_cast<std::uint32_t>(q.cq.region->phys));
  write(kRegAcq + 4, static_cast<std::uint32_t>(q.cq.region->phys >> 32));
  // The two shifted values are entry sizes as powers of two: 2^6 = 64 bytes for a command and 2^4
  // = 16 for a completion.
  write(kRegCc, kCcEnable | (6u << 16) | (4u << 20));
  ASSERT_TRUE(wait_until([&] { return (sim::load_word32(regs + kRegCsts) & kCstsReady) != 0; }));
}

// A pulled controller serves nothing, so only a present one is waited for.
void DataPathRig::disable_controller(int member) {
  if (!controller(member).present()) return;
  volatile std::uint8_t* regs = controller(member).registers();
  // Clearing the enable bit only asks for the stop. The queues' memory may be released once the
  // ready bit has dropped, hence the wait.
  sim::mmio_write32(regs + kRegCc, 0);
  EXPECT_TRUE(wait_until([&] { return (sim::load_word32(regs + kRegCsts) & kCstsReady) == 0; }));
}

// The controller's register block, as the GPU reaches its doorbell page.
void DataPathRig::register_doorbells(int member) {
  sim::NvmeController& c = controller(member);
  ASSERT_EQ(plat::cudaHostRegister(const_cast<std::uint8_t*>(c.registers()), kBar0Size,
                                   plat::cudaHostRegisterMapped | plat::cudaHostRegisterIoMemory),
            plat::cudaSuccess);
  void* device = nullptr;
  ASSERT_EQ(plat::cudaHostGetDevicePointer(&device, const_cast<std::uint8_t*>(c.registers()), 0),
            plat::cudaSuccess);
  // Pushed in member order, so the index is the member number. The registers are not memory that
  // take allocated, so there is no region here and the destructor unregisters them on its own.
  member_bars_.push_back(Region{nullptr, reinterpret_cast<std::uint64_t>(device)});
}

// The member's I/O queues 1..queues per drive on PD rings, as a drive reset makes them.
void DataPathRig::create_member_queues(int member) {
  // Makes the queues on the drive and fills in the matching records in records_, but on the host
  // only. The GPU sees the records once upload or reset_member has copied them.
  sim::NvmeController& c = controller(member);
  const std::uint32_t stride = c.config().doorbell_stride;
  const std::uint64_t doorbells = member_bars_[member].device + kDoorbellBase;
  const auto doorbells_host = reinterpret_cast<std::uint64_t>(c.registers()) + kDoorbellBase;
  for (int q = 1; q <= options_.queues_per_drive; ++q) {
    const auto& [sq, cq] = member_rings_[member][q - 1];
    // Cleared so that completions start from phase 0 and member_commands_queued counts from
    // nothing.
    std::memset(sq.region->host, 0, 32768);
    std::memset(cq.region->host, 0, 8192);
    NvmeCommand create{};
    // The completion queue comes first, since the submission queue names it when it is created.
    create.opcode = kAdminCreateCq;
    create.prp1 = cq.region->phys;
    // Queue id below, size less one above: queue 2 with 512 entries gives 0x01FF0002. The
    // submission queue uses the same word, so it is not set again.
    create.cdw10 = static_cast<std::uint32_t>(q) | ((kMemberDepth - 1) << 16);
    create.cdw11 = 1;
    ASSERT_EQ(admin(member, create), kSuccess);
    create.opcode = kAdminCreateSq;
    create.prp1 = sq.region->phys;
    // The upper half names the completion queue, so each pair shares one id. The low bit says that
    // the ring is physically contiguous.
    create.cdw11 = 1 | (static_cast<std::uint32_t>(q) << 16);
    ASSERT_EQ(admin(member, create), kSuccess);
    // Filed under the member's instance number, not its place in the group; fill_slot puts the
    // same instance in the group's slot.
    NvmeQueuePair& r = records_[pd_queue_pair_index(static_cast<int>(member_instance(member)), q)];
    r.sq_paddr = sq.region->phys;
    // Doorbells alternate between submission tail and completion head. With a stride of 4, queue 3
    // has its tail at offset 24 and its head at 28. Each is recorded twice, as the kernels address
    // it and as the host does.
    r.sq_doorbell_gpu = doorbells + 2u * q * stride;
    r.sq_doorbell_host = doorbells_host + 2u * q * stride;
    r.zero0 = r.zero1 = 0;
    r.cq_paddr = cq.region->phys;
    r.cq_doorbell_gpu = doorbells + (2u * q + 1) * stride;
    r.cq_doorbell_host = doorbells_host + (2u * q + 1) * stride;
    r.zero2 = r.zero3 = 0;
    r.sq_gpu = sq.device;
    r.sq_host = reinterpret_cast<std::uint64_t>(sq.region->host);
    r.cq_gpu = cq.device;
    r.cq_host = reinterpret_cast<std::uint64_t>(cq.region->host);
    r.qid = static_cast<std::uint16_t>(q);
    r.in_use = 1;
  }
}

void DataPathRig::build_group_queues() {
  const std::uint64_t page = group_page_.device;
  const auto page_host = reinterpret_cast<std::uint64_t>(group_page_.region->host);
  // One more than the number of queues, so a queue id indexes directly; entry 0 stays unused.
  cpu_.resize(options_.cpu_queues + 1);
  for (int q = 1; q <= options_.cpu_queues; ++q) {
    CpuQueue& cq = cpu_[q];
    // Room for 1024 commands of 64 bytes and, below, 1024 completions of 16; kCpuQueueEntries must
    // not exceed that.
    cq.sq = take(65536);
    cq.cq = take(16384);
    NvmeQueuePair& r = records_[dg_queue_pair_index(kDg, q)];
    r.sq_paddr = cq.sq.region->phys;
    // Tail at 8 * q and head 4 bytes further: queue 3 uses 24 and 28 within the page. post and
    // reap_completions store to the same offsets, so the three must change together.
    r.sq_doorbell_gpu = page + 8u * q;
    r.sq_doorbell_host = page_host + 8u * q;
    r.zero0 = r.zero1 = 0;
    r.cq_paddr = cq.cq.region->phys;
    r.cq_doorbell_gpu = page + 8u * q + 4;
    r.cq_doorbell_host = page_host + 8u * q + 4;
    r.zero2 = r.zero3 = 0;
    r.sq_gpu = cq.sq.device;
    r.sq_host = reinterpret_cast<std::uint64_t>(cq.sq.region->host);
    r.cq_gpu = cq.cq.device;
    r.cq_host = reinterpret_cast<std::uint64_t>(cq.cq.region->host);
    r.qid = static_cast<std::uint16_t>(q);
    r.in_use = 1;
  }
}

void DataPathRig::fill_slot() {
  IpcDgSlot& s = slot();
  s.raid_mode = options_.mode;
  s.state = options_.group_state;
  s.member_count = static_cast<std::uint8_t>(options_.members);
  s.flags = options_.read_only;
  s.rebuild_speed = 4;
  s.total_blocks = total_blocks_;
  s.sync_pos = ~0ull;
  for (int m = 0; m < options_.members; ++m) {
    IpcDgMember& e = s.members[m];
    e.instance = static_cast<std::uint8_t>(member_instance(m));
    e.state = kPdStateOnline;
    e.type_flags = static_cast<std::uint8_t>(1 | (options_.media ? kIpcMemberMedia : 0));
    // Two values share the byte, block shift above and queue size below: a shift of 12 with 2^9
    // entries gives 0xC9. The shift has to stay below 16 to fit.
    e.lba_qlen = static_cast<std::uint8_t>(options_.lba_shift << 4 | kMemberQueueLog2);
    e.io_param = 0;
    // A member's state is held both here and in the group's slot; set_member_state keeps the two
    // in step.
    page_->pd_slot_state[e.instance] = kPdStateOnline;
  }
}

// Copies the host's tables into the GPU's symbols and then runs the kernel that initialises from
// them. It waits for that kernel, so launch_kernels finds the setup done.
void DataPathRig::upload() {
  DRAVO_DMA_Pool pool{};
  pool.node_count = 1;
  pool.node_ids[0] = 0;
  pool.kern_pool_pages = static_cast<std::uint32_t>(kKernelPoolBytes / kPage);
  pool.gpu_pool_pages = options_.gpu_pool_pages;
  pool.kern_uncovered_pages = pool.kern_pool_pages - 1;  // a one-page address table at the start
  pool.gpu_uncovered_pages = pool.gpu_pool_pages - 1;
  pool.kern_pool_paddr[0] = kernel_pool_.region->phys;
  pool.gpu_pool_paddr[0] = gpu_pool_.region->phys;
  pool.kern_ptbl_paddr[0] = kernel_pool_.region->phys;
  pool.gpu_ptbl_paddr[0] = gpu_pool_.region->phys;
  std::int64_t offsets[512];
  std::fill(std::begin(offsets), std::end(offsets), -1);
  // The difference between a virtual and a physical address, so adding it to a physical address
  // gives a usable pointer: physical 0x10000 mapped at 0x70010000 gives 0x70000000. It is negative
  // when the mapping lies lower.
  const auto offset = [](const Region& r, bool device) {
    return static_cast<std::int64_t>((device ? r.device : reinterpret_cast<std::uint64_t>(r.region->host)) -
                                     r.region->phys);
  };
  // The table has four runs of 128 entries: kernel pool for the device, kernel pool for the host,
  // then the GPU pool in the same two ways. With one node, just the first entry of each is filled
  // and the rest stay -1.
  offsets[0] = offset(kernel_pool_, true);
  offsets[128] = offset(kernel_pool_, false);
  offsets[256] = offset(gpu_pool_, true);
  offsets[384] = offset(gpu_pool_, false);
  ASSERT_EQ(plat::cudaMemcpyToSymbol(dma_pool, &pool, sizeof pool), plat::cudaSuccess);
  ASSERT_EQ(plat::cudaMemcpyToSymbol(addr_offs, offsets, sizeof offsets), plat::cudaSuccess);
  // The size is that of the GPU's symbol, so records_ must hold at least as many records.
  ASSERT_EQ(plat::cudaMemcpyToSymbol(nvme_qps, records_.data(), sizeof nvme_qps), plat::cudaSuccess);
  ASSERT_EQ(plat::cudaMemcpyToSymbol(member_timeout_ms, &options_.member_timeout_ms, 4), plat::cudaSuccess);
  ASSERT_EQ(plat::cudaLaunchKernel(gpu_init_tables, plat::dim3(kSetupBlocks), plat::dim3(kSetupThreads), nullptr, 0, nullptr),
            plat::cudaSuccess);
  ASSERT_EQ(plat::cudaDeviceSynchronize(), plat::cudaSuccess);
}

// Starts the two long-running kernels, or does nothing if they already run. Streams and the printf
// buffer are made on the first call and kept; the run state in the shared page is set afresh for
// each launch.
void DataPathRig::launch_kernels() {
  if (running_) return;
  if (!stream1_) {
    ASSERT_EQ(plat::cudaStreamCreate(&stream1_), plat::cudaSuccess);
    ASSERT_EQ(plat::cudaStreamCreate(&stream2_), plat::cudaSuccess);
    plat::cudaDeviceProp prop{};
    plat::cudaGetDeviceProperties_v2(&prop, 0);
    // A GPU the server would refuse is no rig for the tests either.
    ASSERT_GE(prop.multiProcessorCount, kMinMultiprocessors);
    primary_blocks_ = static_cast<std::uint32_t>(primary_block_count_for(prop.multiProcessorCount));
    plat::cudaFuncSetAttribute(gpu_nvme_main, plat::cudaFuncAttributeMaxDynamicSharedMemorySize,
                               static_cast<int>(kPrimarySharedBytes));
    plat::cudaFuncSetAttribute(gpu_k2, plat::cudaFuncAttributeMaxDynamicSharedMemorySize,
                               static_cast<int>(kSecondarySharedBytes));
  }
  IPCPage& p = *page_;
  // stop_kernels asks for the end by raising wanted_version, so the two must be equal again before
  // a new run.
  p.running_version = p.wanted_version;
  const auto now = static_cast<std::int32_t>(std::time(nullptr));
  for (auto& h : p.primary_heartbeats) h = now;
  for (auto& h : p.secondary_heartbeats) h = now;
  p.primary_block_count = primary_blocks_;
  for (auto& e : p.dma_error_counts) e = 0;
  // Puts the writes to the shared page before the launches that follow.
  std::atomic_thread_fence(std::memory_order_seq_cst);

  if (!printf_buffer_) {
    ASSERT_EQ(plat::cudaMalloc(&printf_buffer_, 65536), plat::cudaSuccess);
    ASSERT_EQ(plat::cudaMemset(printf_buffer_, 0, 65536), plat::cudaSuccess);
    // The symbols receive the buffer's address, not its contents. The buffer is cleared here only,
    // so a relaunch does not wipe it.
    const auto address = reinterpret_cast<std::uint64_t>(printf_buffer_);
    const std::uint32_t length = 65536;
    ASSERT_EQ(plat::cudaMemcpyToSymbol(globalPrintfBuffer, &address, 8), plat::cudaSuccess);
    ASSERT_EQ(plat::cudaMemcpyToSymbol(printfBufferPtr, &address, 8), plat::cudaSuccess);
    ASSERT_EQ(plat::cudaMemcpyToSymbol(printfBufferLength, &length, 4), plat::cudaSuccess);
  }
  // Kernels need the page's device address; page_ is the host's view of the same memory.
  auto* page = reinterpret_cast<IPCPage*>(page_device_);
  std::uint32_t cpu = static_cast<std::uint32_t>(options_.cpu_queues);
  std::uint32_t qpp = static_cast<std::uint32_t>(options_.queues_per_drive);
  std::uint32_t blocks = primary_blocks_;
  void* attach[] = {&page, &cpu};
  void* config[] = {&qpp, &blocks};
  ASSERT_EQ(plat::cudaLaunchKernel(gpu_attach_ipc, plat::dim3(kSetupBlocks), plat::dim3(kSetupThreads), attach, 0, stream1_),
            plat::cudaSuccess);
  ASSERT_EQ(plat::cudaLaunchKernel(gpu_config_queues, plat::dim3(1), plat::dim3(1), config, 0, stream1_),
            plat::cudaSuccess);
  ASSERT_EQ(plat::cudaLaunchKernel(gpu_prepare_run, plat::dim3(kSetupBlocks), plat::dim3(kSetupThreads), nullptr, 0, stream1_),
            plat::cudaSuccess);
  // Setup has to be complete before either main kernel starts. They use separate streams, and a
  // stream orders only its own work, so the second kernel could otherwise overtake the setup.
  ASSERT_EQ(plat::cudaStreamSynchronize(stream1_), plat::cudaSuccess);
  void* primary[] = {&qpp};
  void* secondary[] = {&cpu};
  ASSERT_EQ(plat::cudaLaunchKernel(gpu_nvme_main, plat::dim3(primary_blocks_), plat::dim3(kPrimaryThreads), primary,
                                   kPrimarySharedBytes, stream1_),
            plat::cudaSuccess);
  // On its own stream, because work on one stream runs in order and this kernel would wait for the
  // first to end.
  ASSERT_EQ(plat::cudaLaunchKernel(gpu_k2, plat::dim3(kSecondaryBlocks), plat::dim3(kSecondaryThreads), secondary,
                                   kSecondarySharedBytes, stream2_),
            plat::cudaSuccess);
  running_ = true;
}

void DataPathRig::set_member_timeout_ms(std::uint32_t ms) {
  // The value is a GPU symbol that is changed between runs only; it holds for the next launch.
  ASSERT_FALSE(running_);
  options_.member_timeout_ms = ms;
  ASSERT_EQ(plat::cudaMemcpyToSymbol(member_timeout_ms, &ms, 4), plat::cudaSuccess);
}

// Raises the wanted version and waits for both kernels to leave. Unlike kernels_ended this wait
// has no limit, so a kernel that does not end blocks here.
void DataPathRig::stop_kernels() {
  if (!running_) return;
  // Atomic because the kernels may be reading the word at this moment.
  std::atomic_ref<std::uint64_t>(page_->wanted_version).fetch_add(1);
  plat::cudaStreamSynchronize(stream1_);
  plat::cudaStreamSynchronize(stream2_);
  running_ = false;
}

// Copies over a stream of its own, so it can be read while the kernels run. The buffer has 65536
// bytes, the most that may be asked for.
std::vector<std::uint8_t> DataPathRig::printf_ring(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  plat::cudaStream_t stream = nullptr;
  plat::cudaStreamCreate(&stream);
  plat::cudaMemcpyAsync(out.data(), printf_buffer_, bytes, plat::cudaMemcpyDeviceToHost, stream);
  plat::cudaStreamSynchronize(stream);
  plat::cudaStreamDestroy(stream);
  return out;
}

// For tests in which the kernels end by themselves: it only watches and does not ask them to stop.
// Clearing running_ lets launch_kernels start them again.
bool DataPathRig::kernels_ended() {
  const bool ended = wait_until([&] {
    return plat::cudaStreamQuery(stream1_) == plat::cudaSuccess &&
           plat::cudaStreamQuery(stream2_) == plat::cudaSuccess;
  });
  if (ended) running_ = false;
  return ended;
}

// The group queues keep their tails, heads and phases on the host side, and the records are not
// uploaded again.
void DataPathRig::relaunch() {
  stop_kernels();
  launch_kernels();
}

void DataPathRig::lose_member(int member) { controller(member).set_present(false); }

// Counts ring slots that have been written, not commands under way: the rig clears the slots only
// when it creates the queues. Each queue can add at most 512.
int DataPathRig::member_commands_queued(int member) {
  int queued = 0;
  for (const auto& [sq, cq] : member_rings_[member]) {
    // Loaded as the device stores an entry, a word of 8 bytes at a time.
    auto* entries = reinterpret_cast<std::uint64_t*>(sq.region->host);
    for (std::uint32_t e = 0; e < kMemberDepth; ++e) {
      // A command is 8 words of 8 bytes, so entry 3 begins at word 24. The low half of that word
      // holds the opcode and command id.
      const std::uint64_t first =
          std::atomic_ref<std::uint64_t>(entries[e * sizeof(NvmeCommand) / 8]).load(std::memory_order_acquire);
      if (static_cast<std::uint32_t>(first) != 0) ++queued;  // opcode and command id
    }
  }
  return queued;
}

// Puts a pulled drive back: present, enabled, queues made anew on the same rings. Just this
// member's records are then copied, each at its own offset, so the other drives' records on the
// GPU are left alone.
void DataPathRig::reset_member(int member) {
  sim::NvmeController& c = controller(member);
  c.set_present(true);
  ASSERT_TRUE(wait_until([&] { return c.present(); }));
  enable_controller(member);
  create_member_queues(member);
  for (int q = 1; q <= options_.queues_per_drive; ++q) {
    const int index = pd_queue_pair_index(static_cast<int>(member_instance(member)), q);
    ASSERT_EQ(plat::cudaMemcpyToSymbol(nvme_qps, &records_[index], sizeof(NvmeQueuePair),
                                       index * sizeof(NvmeQueuePair)),
              plat::cudaSuccess);
  }
}

// The state is changed with the kernels stopped, so they do not see the two copies disagree. They
// are started again only if they ran before.
void DataPathRig::set_member_state(int member, DriveInstanceState state, std::int64_t rebuild_pos) {
  const bool was_running = running_;
  stop_kernels();
  slot().members[member].state = static_cast<std::uint8_t>(state);
  page_->pd_slot_state[member_instance(member)] = state;
  page_->rebuild_pos[member_instance(member)] = rebuild_pos;
  if (was_running) launch_kernels();
}

// On a private stream, as the host does: the default stream would wait for the
// running kernels.
std::vector<std::uint64_t> DataPathRig::take_check_events() {
  // Without pending events no stream is made and the GPU is not touched.
  if (ipc_load(page_->cc_events_pending) == 0) return {};
  plat::cudaStream_t stream = nullptr;
  EXPECT_EQ(plat::cudaStreamCreate(&stream), plat::cudaSuccess);
  void* count_address = nullptr;
  void* list_address = nullptr;
  EXPECT_EQ(plat::cudaGetSymbolAddress(&count_address, cc_event_nr), plat::cudaSuccess);
  EXPECT_EQ(plat::cudaGetSymbolAddress(&list_address, cc_event_list), plat::cudaSuccess);
  std::uint32_t count = 0;
  EXPECT_EQ(plat::cudaMemcpyAsync(&count, count_address, sizeof count, plat::cudaMemcpyDeviceToHost, stream),
            plat::cudaSuccess);
  // The count must have arrived on the host, as it sizes the copies below.
  EXPECT_EQ(plat::cudaStreamSynchronize(stream), plat::cudaSuccess);
  // Bounds the copies at 8192 events, whatever the counter holds.
  count = std::min<std::uint32_t>(count, 8192);
  std::vector<std::uint64_t> events(count);
  const std::vector<std::uint64_t> zeros(count);
  const std::uint32_t zero = 0;
  // One stream keeps these three in order: the events are read out before their slots are zeroed,
  // and the counter goes back to zero last. The host buffers must live until the synchronize
  // below.
  EXPECT_EQ(plat::cudaMemcpyAsync(events.data(), list_address, count * 8, plat::cudaMemcpyDeviceToHost, stream),
            plat::cudaSuccess);
  EXPECT_EQ(plat::cudaMemcpyAsync(list_address, zeros.data(), count * 8, plat::cudaMemcpyHostToDevice, stream),
            plat::cudaSuccess);
  EXPECT_EQ(plat::cudaMemcpyAsync(count_address, &zero, sizeof zero, plat::cudaMemcpyHostToDevice, stream),
            plat::cudaSuccess);
  EXPECT_EQ(plat::cudaStreamSynchronize(stream), plat::cudaSuccess);
  EXPECT_EQ(plat::cudaStreamDestroy(stream), plat::cudaSuccess);
  ipc_store(page_->cc_events_pending, std::uint16_t{0});
  return events;
}

// Reads the drive's image directly, past all queues and kernels. The block number is the member's
// own, not the group's: block 3 starts at byte 12288.
std::vector<std::uint8_t> DataPathRig::member_block(int member, std::uint64_t block) {
  std::vector<std::uint8_t> out(kPage);
  controller(member).image().read(block * kPage, out.data(), out.size());
  return out;
}

// Searches onward from the page after the last one handed out, so a page just freed is not the
// next to be used again. After page 6143 the search wraps to 0, which is reserved, and goes on to
// 1. If no page is free the test is failed.
std::uint32_t DataPathRig::take_kernel_page() {
  const auto pages = static_cast<std::uint32_t>(kernel_page_used_.size());
  for (std::uint32_t n = 0; n < pages; ++n) {
    const std::uint32_t p = (next_kernel_page_ + n) % pages;
    if (!kernel_page_used_[p]) {
      kernel_page_used_[p] = true;
      next_kernel_page_ = p + 1;
      return p;
    }
  }
  ADD_FAILURE() << "kernel pool exhausted";
  return 0;
}

std::uint64_t DataPathRig::kernel_page_phys(std::uint32_t page) const {
  return kernel_pool_.region->phys + page * kPage;
}

std::uint8_t* DataPathRig::kernel_page_host(std::uint32_t page) const {
  return kernel_pool_.region->host + page * kPage;
}

// Copies the data into pages that the caller owns until release_pages, so they can serve several
// commands or be changed in between. Whole pages are copied, so the size must be a multiple of
// 4096.
std::vector<std::uint32_t> DataPathRig::hold_pages(std::span<const std::uint8_t> data) {
  std::vector<std::uint32_t> pages;
  for (std::size_t at = 0; at < data.size(); at += kPage) {
    pages.push_back(take_kernel_page());
    std::memcpy(kernel_page_host(pages.back()), data.data() + at, kPage);
  }
  return pages;
}

// Call it only once the commands using these pages have completed, as the pages can be handed out
// again at once.
void DataPathRig::release_pages(const std::vector<std::uint32_t>& pages) {
  for (std::uint32_t page : pages) kernel_page_used_[page] = false;
}

// Takes the data pages, fills them if data is given, and posts the command. The Pending then owns
// the pages and wait gives them back. With 0 blocks no page is taken.
Pending DataPathRig::submit(NvmeCommand cmd, std::uint32_t blocks, const std::uint8_t* data, int qid) {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    pages.push_back(take_kernel_page());
    if (data) std::memcpy(kernel_page_host(pages.back()), data + b * kPage, kPage);
  }
  Pending p = post(cmd, pages, qid);
  p.pages.insert(p.pages.begin(), pages.begin(), pages.end());  // data, then the PRP list
  return p;
}

// Places the command on the queue without waiting. The caller must keep fewer commands outstanding
// than the ring has entries, as nothing here checks for room. The returned Pending holds just the
// PRP list page, if there is one.
Pending DataPathRig::post(NvmeCommand cmd, const std::vector<std::uint32_t>& pages, int qid) {
  Pending p;
  p.qid = qid;
  const auto blocks = static_cast<std::uint32_t>(pages.size());
  if (blocks >= 1) cmd.prp1 = kernel_page_phys(pages[0]);  // blocks 0: the caller's PRPs stay
  if (blocks == 2) cmd.prp2 = kernel_page_phys(pages[1]);
  // Beyond two pages, prp2 points to a list of all but the first: for 4 pages, prp1 is page 0 and
  // the list's entries 0 to 2 are pages 1 to 3. The list fills one page of 512 entries, so 513
  // data pages are the limit.
  if (blocks > 2) {
    const std::uint32_t list = take_kernel_page();
    auto* entries = reinterpret_cast<std::uint64_t*>(kernel_page_host(list));
    for (std::uint32_t b = 1; b < blocks; ++b) entries[b - 1] = kernel_page_phys(pages[b]);
    p.pages.push_back(list);
    cmd.prp2 = kernel_page_phys(list);
  }
  CpuQueue& q = cpu_[qid];
  cmd.cid = q.next_cid++;
  p.cid = cmd.cid;
  std::memcpy(q.sq.region->host + q.tail * sizeof cmd, &cmd, sizeof cmd);
  q.tail = (q.tail + 1) % kCpuQueueEntries;
  // The entry has to be visible before the new tail, or a kernel could fetch a command that is not
  // yet written.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  store_u32(group_page_.region->host + 8 * qid, q.tail);
  return p;
}

// Drains the completion rings of all group queues into their done lists. Commands can therefore be
// waited for in a different order from the one they finish in.
void DataPathRig::reap_completions() {
  for (int qid = 1; qid <= options_.cpu_queues; ++qid) {
    CpuQueue& q = cpu_[qid];
    for (;;) {
      auto* e = reinterpret_cast<NvmeCompletion*>(q.cq.region->host + q.head * sizeof(NvmeCompletion));
      const std::uint16_t status = std::atomic_ref<std::uint16_t>(e->status).load(std::memory_order_acquire);
      // A phase that does not match means the entry is left from the pass before, and the queue
      // has nothing more for now.
      if ((status & 1) != (q.phase ? 1 : 0)) break;
      EXPECT_EQ(e->sq_id, qid);
      // The lowest bit is the phase and is dropped: a raw value of 5 becomes status 2.
      q.done.emplace_back(e->cid, static_cast<std::uint16_t>(status >> 1));
      if (++q.head == kCpuQueueEntries) {
        q.head = 0;
        q.phase = !q.phase;
      }
      // Stored after the entry has been read, because the new head gives the slot back for reuse.
      store_u32(group_page_.region->host + 8 * qid + 4, q.head);
    }
  }
}

// Waits for one command, found by its id within its queue, and returns its status, or 0xFFFF on
// timeout. With out, the command's data pages are copied there before they are freed.
std::uint16_t DataPathRig::wait(Pending& pending, std::vector<std::uint8_t>* out) {
  CpuQueue& q = cpu_[pending.qid];
  std::uint16_t status = 0xFFFF;
  const bool done = wait_until([&] {
    reap_completions();
    for (auto it = q.done.begin(); it != q.done.end(); ++it) {
      if (it->first != pending.cid) continue;
      status = it->second;
      q.done.erase(it);
      return true;
    }
    return false;
  });
  EXPECT_TRUE(done) << "no completion for cid " << pending.cid;
  if (out) {
    // Undoes the layout made by submit, with the PRP list last: 4 blocks hold 5 pages, and 2
    // blocks hold 2 with no list. A Pending from submit_write_held lacks the data pages, so out is
    // not meant for it.
    const std::size_t blocks = pending.pages.size() > 2 ? pending.pages.size() - 1 : pending.pages.size();
    out->resize(blocks * kPage);
    for (std::size_t b = 0; b < blocks; ++b) std::memcpy(out->data() + b * kPage, kernel_page_host(pending.pages[b]), kPage);
  }
  // After a timeout the pages stay reserved, since the command may still be under way and use
  // them.
  if (done) {
    for (std::uint32_t page : pending.pages) kernel_page_used_[page] = false;
  }
  return status;
}

// Completions that no wait has claimed, including those of commands a test has yet to wait for.
// They are counted, not removed.
std::size_t DataPathRig::stray_completions() {
  reap_completions();
  std::size_t stray = 0;
  for (const CpuQueue& q : cpu_) stray += q.done.size();
  return stray;
}

// The data must be one or more whole pages; the count comes from a division that drops a
// remainder.
Pending DataPathRig::submit_write(std::uint64_t block, std::span<const std::uint8_t> data, int qid) {
  const auto blocks = static_cast<std::uint32_t>(data.size() / kPage);
  return submit(io_command(kNvmeWrite, block, blocks), blocks, data.data(), qid);
}

// Writes from pages the caller got from hold_pages. wait frees only the PRP list, so the caller
// releases the data pages itself.
Pending DataPathRig::submit_write_held(std::uint64_t block, const std::vector<std::uint32_t>& pages, int qid) {
  return post(io_command(kNvmeWrite, block, static_cast<std::uint32_t>(pages.size())), pages, qid);
}

Pending DataPathRig::submit_read(std::uint64_t block, std::uint32_t blocks, int qid) {
  return submit(io_command(kNvmeRead, block, blocks), blocks, nullptr, qid);
}

std::uint16_t DataPathRig::write(std::uint64_t block, std::span<const std::uint8_t> data, int qid) {
  Pending p = submit_write(block, data, qid);
  return wait(p);
}

std::uint16_t DataPathRig::read(std::uint64_t block, std::uint32_t blocks, std::vector<std::uint8_t>& out,
                                int qid) {
  Pending p = submit_read(block, blocks, qid);
  return wait(p, &out);
}

std::uint16_t DataPathRig::run(NvmeCommand cmd, std::uint32_t blocks, const std::uint8_t* data, int qid,
                               std::vector<std::uint8_t>* out) {
  Pending p = submit(cmd, blocks, data, qid);
  return wait(p, out);
}

// With 0 blocks post leaves prp1 and prp2 alone, so a test can send pointers of its own choosing.
std::uint16_t DataPathRig::run_raw(NvmeCommand cmd, int qid) {
  Pending p = submit(cmd, 0, nullptr, qid);
  return wait(p);
}

std::uint16_t DataPathRig::flush(int qid) {
  NvmeCommand cmd{};
  cmd.opcode = kNvmeFlush;
  return run(cmd, 0, nullptr, qid, nullptr);
}

std::uint16_t DataPathRig::deallocate(std::uint64_t block, std::uint32_t blocks, int qid) {
  // The range goes to the group as a page of data, like a one-block write.
  NvmeDsmRange range{0, blocks, block};
  std::vector<std::uint8_t> list(kPage, 0);
  std::memcpy(list.data(), &range, sizeof range);
  NvmeCommand cmd{};
  cmd.opcode = kNvmeDsm;
  // The number of ranges is stored less one, so 0 means the single range above.
  cmd.cdw10 = 0;
  cmd.cdw11 = kNvmeDsmDeallocate;
  Pending p = submit(cmd, 1, list.data(), qid);
  return wait(p);
}

}  // namespace rig
