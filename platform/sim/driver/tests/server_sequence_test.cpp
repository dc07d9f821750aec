// The command sequences of a server start, a drive group's creation and a
// shutdown, sent as the server sends them, leave the driver as they should.
#include <set>

#include "platform/sim/driver/tests/driver_fixture.h"
#include "platform/win32_storage_ioctl.h"

namespace sim::driver_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;

class ServerSequence : public DriverTest {};

TEST_F(ServerSequence, StartReportsVersionCpusPoolsBuffersAndDrives) {
  char version[64];
  ASSERT_EQ(send(kDriverVersionGet, Bytes(), version, 64), plat::ERROR_SUCCESS);
  EXPECT_STREQ(version, "1.0.0.0-sim");
  driver_->knobs().set_cpu_count(6);
  std::uint32_t cpus = 0;
  ASSERT_EQ(send(kCpuNrGet, Bytes(), &cpus, 4), plat::ERROR_SUCCESS);
  EXPECT_EQ(cpus, 6u);

  // DMA pools on nodes 0 and 1 (the second controller's); each page-address
  // table fills the pool's last pages and lists every page.
  std::vector<std::uint8_t> pool(4264);
  ASSERT_EQ(send(kDmaPoolGet, Bytes(), pool.data(), 4264), plat::ERROR_SUCCESS);
  ASSERT_EQ(get32(&pool[0]), 2u);
  EXPECT_EQ(pool[36], 0);
  EXPECT_EQ(pool[37], 1);
  const std::uint32_t kern_pages = get32(&pool[12]), kern_uncovered = get32(&pool[4]);
  EXPECT_EQ(kern_pages - kern_uncovered, kern_pages * 8 / 4096);
  for (int node = 0; node < 2; ++node) {
    const std::uint64_t base = get64(&pool[168 + 8 * node]), table = get64(&pool[2216 + 8 * node]);
    ASSERT_NE(base, 0u);
    EXPECT_EQ(table, base + std::uint64_t{kern_uncovered} * 4096);
    const auto* entries = host<std::uint64_t>(table, (kern_pages - kern_uncovered) * 4096ull);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries[0], base);
    EXPECT_EQ(entries[kern_pages - 1], base + (kern_pages - 1) * 4096ull);
    EXPECT_NE(get64(&pool[1192 + 8 * node]), 0u);  // GPU pool
  }

  // Every used buffer is distinct, page-aligned and mappable at its size; the rest is 0.
  const auto table = prealloc_table();
  struct Kind {
    int first, count;
    std::uint64_t size;
  } kinds[] = {{0, 1, 4096},           {1, 512, 64 * 1024}, {513, 512, 16 * 1024}, {1025, 2080, 32 * 1024},
               {3105, 2080, 8 * 1024}, {5185, 36, 4096}};
  std::set<std::uint64_t> distinct;
  for (const Kind& k : kinds) {
    for (int i = k.first; i < k.first + k.count; ++i) {
      ASSERT_EQ(table[i] % 4096, 0u) << i;
      distinct.insert(table[i]);
    }
    Bytes map(24);
    map.u64(0, table[k.first + k.count - 1]).u64(16, k.size);
    std::vector<std::uint8_t> reply(24);
    ASSERT_EQ(send(kMemMap, map, reply.data(), 24), plat::ERROR_SUCCESS);
    EXPECT_EQ(get64(&reply[8]), reinterpret_cast<std::uint64_t>(host(table[k.first + k.count - 1], k.size)));
    map.u64(8, get64(&reply[8]));
    EXPECT_EQ(send(kMemUnmap, map), plat::ERROR_SUCCESS);
  }
  EXPECT_EQ(distinct.size(), 5221u);
  EXPECT_EQ(table[5221], 0u);
  EXPECT_EQ(table[5479], 0u);
  Bytes outside(24);
  outside.u64(0, 0x1000).u64(16, 4096);
  std::vector<std::uint8_t> reply(24);
  EXPECT_EQ(send(kMemMap, outside, reply.data(), 24), plat::ERROR_INVALID_PARAMETER);

  // The NVMe drives: a slot each, the same slot when asked again, the
  // metadata reserve behind the reported capacity.
  std::vector<std::uint8_t> info;
  ASSERT_EQ(query("nqn.test:drv0", &info), plat::ERROR_SUCCESS);
  EXPECT_EQ(get32(&info[24]), 0u);
  EXPECT_EQ(get64(&info[0]), machine().controller("nvme0")->bar0());
  EXPECT_EQ(get64(&info[16]), (256 - 64) * kMiB / 512);
  EXPECT_EQ(static_cast<std::int32_t>(get32(&info[28])), 7);  // the last queue is the driver's
  EXPECT_EQ(info[32], 4);                                     // doorbell stride
  EXPECT_EQ(info[36], 10);                                    // queue length value: 1024 entries
  EXPECT_EQ(info[38], 64);
  EXPECT_EQ(info[40], 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&info[299]), 40), "Sim SSD" + std::string(33, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&info[339]), 20), "DRV0" + std::string(16, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&info[76])), "nqn.test:drv0");
  EXPECT_EQ(slot_of("nqn.test:drv1"), 1u);
  EXPECT_EQ(slot_of("nqn.test:drv0"), 0u);
  EXPECT_EQ(query("nqn.test:drv2", &info), plat::ERROR_FILE_NOT_FOUND);  // under the inbox driver
  Bytes kmem(223);
  kmem.text(0, "nqn.test:drv1");
  EXPECT_EQ(send(kForceKmemSet, kmem), plat::ERROR_SUCCESS);
  const DriverState s = driver_->state();
  ASSERT_EQ(s.slots.size(), 2u);
  EXPECT_EQ(s.slots[1].name, "nqn.test:drv1");
  EXPECT_EQ(s.forcekmem, std::set<std::string>{"nqn.test:drv1"});
  // The doorbell page maps while the driver holds the controller, and its
  // mapping is given back after the controller was pulled.
  const std::uint64_t doorbell_page = machine().controller("nvme0")->bar0() + 4096;
  Bytes doorbells(24);
  doorbells.u64(0, doorbell_page).u64(16, 4096);
  ASSERT_EQ(send(kMemMap, doorbells, reply.data(), 24), plat::ERROR_SUCCESS);
  doorbells.u64(8, get64(&reply[8]));
  ASSERT_EQ(machine().set_controller_present("nvme0", false), 0);
  EXPECT_EQ(send(kMemMap, Bytes(24).u64(0, doorbell_page).u64(16, 4096), reply.data(), 24),
            plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(send(kMemUnmap, doorbells), plat::ERROR_SUCCESS);
}

TEST_F(ServerSequence, DriveGroupCreationBringsUpQueuesTheGroupAndItsDisk) {
  const auto table = prealloc_table();
  const std::uint32_t a = slot_of("nqn.test:drv0"), b = slot_of("nqn.test:drv1");
  // Reset: the controller's I/O queues live on the slot's rings, so the GPU
  // module submits straight to them through the controller's doorbells.
  ASSERT_EQ(send(kPciNvmeCtrlerDisable, u32_payload(a)), plat::ERROR_SUCCESS);
  ASSERT_EQ(send(kPciNvmeReset, u32_pair(0, a)), plat::ERROR_SUCCESS);
  volatile std::uint8_t* regs = machine().controller("nvme0")->registers();
  const std::uint64_t page = table[5185 + 35];  // a DMA page for the data (DG slot 3's)
  std::memset(host(page), 0x5A, 4096);
  EXPECT_EQ(
      run_on_pd_queue(table, a, 1, 0, regs + nvme::kDoorbellBase, 4, io_command(nvme::kIoWrite, 8, 8, page)),
      nvme::kSuccess);
  std::vector<std::uint8_t> on_disk(4096);
  ASSERT_EQ(machine().controller("nvme0")->image().read(8 * 512, on_disk.data(), 4096), plat::ERROR_SUCCESS);
  EXPECT_EQ(on_disk, std::vector<std::uint8_t>(4096, 0x5A));

  ASSERT_EQ(
      send(kDgCreate,
           dg_create(1, 10000, 2, {{static_cast<std::uint16_t>(a), 1}, {static_cast<std::uint16_t>(b), 1}})),
      plat::ERROR_SUCCESS);
  ASSERT_EQ(send(kDgReset, u32_payload(1)), plat::ERROR_SUCCESS);
  Bytes vd = vd_create(1, 0, 100, 2000, "nqn.test:vd-1-0");
  std::vector<std::uint8_t> echoed(392);
  ASSERT_EQ(send(kVdCreate, vd, echoed.data(), 392), plat::ERROR_SUCCESS);
  EXPECT_EQ(echoed, vd.b);

  // The started drive is a disk of the machine, announced, named by its NQN.
  auto event = next_event(DeviceEvent::Kind::DiskArrival);
  ASSERT_TRUE(event);
  EXPECT_NE(event->device_path.find("ven_dravo&prod_virtual_drive"), std::string::npos);
  const auto disk = machine().disk("dravo-vd-1-0");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->size(), 2000u * 4096);
  EXPECT_EQ(disk->sector_size(), 4096u);
  EXPECT_EQ(disk->friendly_name(), "DRAVO Virtual Drive");
  EXPECT_EQ(disk->identity().serial, "00000000DEADBEEF");
  ASSERT_EQ(disk->identity().designators.size(), 2u);
  EXPECT_EQ(disk->identity().designators[1].type, plat::StorageIdTypeScsiNameString);
  EXPECT_EQ(disk->identity().designators[1].bytes, "nqn.test:vd-1-0");
  EXPECT_EQ(send(kVdCreate, vd, echoed.data(), 392), plat::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(send(kVdCreate, vd_create(1, 1, 9000, 2000, "nqn.test:big"), echoed.data(), 392),
            plat::ERROR_INVALID_PARAMETER);  // past the group's end

  ASSERT_EQ(send(kVdResume, Bytes(8).u64(0, 1u << 16 | 0)), plat::ERROR_SUCCESS);  // ready bit clear
  Bytes resume(140);
  resume.u32(0, 1).u32(4, 2).u32(8, 1).u32(12, b << 16 | 1).u32(16, 0xFFFF0006u);
  ASSERT_EQ(send(kDgResume, resume), plat::ERROR_SUCCESS);
  const DriverState s = driver_->state();
  ASSERT_EQ(s.groups.size(), 1u);
  EXPECT_EQ(s.groups[0].state_code, 2u);
  EXPECT_TRUE(s.groups[0].read_only);
  EXPECT_EQ(s.groups[0].members[1].slot, 0xFFFF);
  ASSERT_EQ(s.vds.size(), 1u);
  EXPECT_FALSE(s.vds[0].ready);
  EXPECT_EQ(s.vds[0].offset_blocks, 100u);
}

TEST_F(ServerSequence, ShutdownTakesDrivesGroupsAndDisksAway) {
  const std::uint32_t a = slot_of("nqn.test:drv0");
  std::uint32_t fake = 0xFFFFFFFF;
  ASSERT_EQ(send(kIdAlloc, Bytes(), &fake, 4), plat::ERROR_SUCCESS);
  EXPECT_EQ(fake, 1u);
  ASSERT_EQ(
      send(kDgCreate, dg_create(0, 4096, 1,
                                {{static_cast<std::uint16_t>(a), 1}, {static_cast<std::uint16_t>(fake), 1}})),
      plat::ERROR_SUCCESS);
  std::vector<std::uint8_t> echoed(392);
  ASSERT_EQ(send(kVdCreate, vd_create(0, 0, 0, 1024, "nqn.test:vd-0-0"), echoed.data(), 392),
            plat::ERROR_SUCCESS);
  while (next_device_event(0ms)) {
  }
  ASSERT_EQ(send(kVdDestroy, u32_payload(0 << 16 | 0)), plat::ERROR_SUCCESS);
  ASSERT_TRUE(next_event(DeviceEvent::Kind::DiskRemoval));
  EXPECT_FALSE(machine().disk("dravo-vd-0-0"));
  EXPECT_EQ(send(kVdDestroy, u32_payload(0)), plat::ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(send(kDgDestroy, u32_payload(0)), plat::ERROR_SUCCESS);
  EXPECT_EQ(send(kDgDestroy, u32_payload(0)), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(send(kBlkDestroy, u32_payload(fake)),
            plat::ERROR_INVALID_PARAMETER);  // a test drive, not a block drive
  ASSERT_EQ(send(kIdFree, u32_payload(fake)), plat::ERROR_SUCCESS);
  const DriverState s = driver_->state();
  EXPECT_TRUE(s.groups.empty());
  EXPECT_TRUE(s.vds.empty());
  ASSERT_EQ(s.slots.size(), 1u);  // an NVMe drive keeps its slot while the driver holds it
  EXPECT_FALSE(std::filesystem::exists(root_ / "driver" / "test-drive-1.img"));
}

TEST_F(ServerSequence, ARestartedServerReplacesTheGroupItFindsHeld) {
  ASSERT_EQ(send(kDgCreate, dg_create(2, 4096, 1, {{0xFFFF, 6}})), plat::ERROR_SUCCESS);
  std::vector<std::uint8_t> echoed(392);
  ASSERT_EQ(send(kVdCreate, vd_create(2, 0, 0, 1024, "nqn.test:old"), echoed.data(), 392),
            plat::ERROR_SUCCESS);
  ASSERT_EQ(send(kDgCreate, dg_create(2, 8192, 1, {{0xFFFF, 6}})), plat::ERROR_SUCCESS);
  const DriverState s = driver_->state();
  ASSERT_EQ(s.groups.size(), 1u);
  EXPECT_EQ(s.groups[0].size_blocks, 8192u);
  EXPECT_TRUE(s.vds.empty());
  EXPECT_FALSE(machine().disk("dravo-vd-2-0"));
}

}  // namespace
}  // namespace sim::driver_test
