// A virtual drive's I/O, through the platform's file calls on its disk,
// becomes NVMe commands on its group's CPU queues.
#include <future>

#include "platform/sim/driver/tests/driver_fixture.h"

namespace sim::driver_test {
namespace {

using namespace std::chrono_literals;

// Not zero, so a drive block passed on without being moved to its place in the group would show up
// as a wrong address.
constexpr std::uint64_t kVdOffset = 100;  // blocks of 4 KiB inside the group

class VirtualDriveIo : public DriverTest {
 protected:
  // Order matters: the drive needs its group, and the disk that is opened last exists only once
  // the drive has been created. The group's one member has slot 0xFFFF, so no NVMe drive stands
  // behind it and the tests must answer the queues themselves.
  void SetUp() override {
    DriverTest::SetUp();
    table_ = prealloc_table();
    std::vector<std::uint8_t> pool(4264);
    ASSERT_EQ(send(kDmaPoolGet, Bytes(), pool.data(), 4264), plat::ERROR_SUCCESS);
    kern_pool_ = get64(&pool[168]);
    kern_bytes_ = std::uint64_t{get32(&pool[12])} * 4096;
    ASSERT_EQ(send(kDgCreate, dg_create(0, 4096, 1, {{0xFFFF, 1}})), plat::ERROR_SUCCESS);
    std::vector<std::uint8_t> echoed(392);
    ASSERT_EQ(send(kVdCreate, vd_create(0, 0, kVdOffset, 1000, "nqn.test:vd", 512), echoed.data(), 392),
              plat::ERROR_SUCCESS);
    disk_ = plat::CreateFileA(machine().disk("dravo-vd-0-0")->interface_path().c_str(),
                              plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr, plat::OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(disk_, plat::INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, possibly before the disk was opened.
    // The handle is closed while the driver is still there.
    if (disk_ != plat::INVALID_HANDLE_VALUE) plat::CloseHandle(disk_);
    DriverTest::TearDown();
  }

  // Moves the whole buffer at a position counted in 4 KiB blocks, so block 5 starts at byte 20480.
  // It blocks until the I/O ends, and returns the platform's error code.
  plat::DWORD transfer(bool write, std::uint64_t block, std::vector<std::uint8_t>& data) {
    plat::LARGE_INTEGER at{};
    at.QuadPart = static_cast<plat::LONGLONG>(block * 4096);
    if (!plat::SetFilePointerEx(disk_, at, nullptr, plat::FILE_BEGIN)) return plat::GetLastError();
    plat::DWORD done = 0;
    const auto size = static_cast<plat::DWORD>(data.size());
    const plat::BOOL ok = write ? plat::WriteFile(disk_, data.data(), size, &done, nullptr)
                                : plat::ReadFile(disk_, data.data(), size, &done, nullptr);
    return ok ? plat::ERROR_SUCCESS : plat::GetLastError();
  }
  bool in_kern_pool(std::uint64_t phys) const {
    return phys % 4096 == 0 && phys >= kern_pool_ && phys < kern_pool_ + kern_bytes_;
  }
  // Group 0's page of queue positions. Queue i has 8 bytes at 8 * i: the submission tail, then the
  // completion head 4 bytes later.
  std::uint8_t* dg_page() { return host(table_[5185 + 32]); }

  std::vector<std::uint64_t> table_;
  std::uint64_t kern_pool_ = 0, kern_bytes_ = 0;
  plat::HANDLE disk_ = plat::INVALID_HANDLE_VALUE;
};

TEST_F(VirtualDriveIo, AReadIsOneCommandOnAQueueOfTheGroupWithItsDataInTheDriversPool) {
  std::vector<std::uint8_t> data(16 * 4096);
  // The read cannot finish until this test completes its command, so it has to wait on another
  // thread.
  auto reading = std::async(std::launch::async, [&] { return transfer(false, 5, data); });

  // The driver's tail moves on one CPU queue of group 0.
  int q = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s; !q && std::chrono::steady_clock::now() < until;) {
    // Any of queues 1 to 128 may be chosen, and a tail of 1 marks the one holding the command. The
    // load is atomic because the driver writes the tail from another thread.
    for (int i = 1; i <= 128 && !q; ++i)
      if (std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(dg_page() + 8 * i)).load() == 1)
        q = i;
    std::this_thread::sleep_for(100us);
  }
  ASSERT_NE(q, 0);
  const nvme::Command c = host<nvme::Command>(table_[1 + q - 1], 65536)[0];
  EXPECT_EQ(c.opcode, nvme::kIoRead);
  EXPECT_EQ(c.nsid, 1u);
  EXPECT_EQ(c.cdw10 | std::uint64_t{c.cdw11} << 32, kVdOffset + 5);
  // NVMe counts blocks from zero, so 15 means 16.
  EXPECT_EQ(c.cdw12 & 0xFFFF, 15u);
  ASSERT_TRUE(in_kern_pool(c.prp1));
  ASSERT_TRUE(in_kern_pool(c.prp2));  // the PRP list's page
  // The first of the 16 pages is in prp1, which leaves 15 for the list. Page n is filled with n +
  // 1, so list entry 0 gets 2 and entry 14 gets 16, and a page copied to the wrong place would be
  // noticed.
  const auto* list = host<std::uint64_t>(c.prp2);
  std::memset(host(c.prp1), 1, 4096);
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(in_kern_pool(list[i])) << i;
    std::memset(host(list[i]), i + 2, 4096);
  }
  EXPECT_EQ(list[15], 0u);

  auto* cq = host<nvme::Completion>(table_[513 + q - 1], 16384);
  cq[0].sq_head = 1;
  cq[0].sq_id = static_cast<std::uint16_t>(q);
  cq[0].cid = c.cid;
  // Stored last, since the driver may take the completion as soon as it sees the phase bit; the
  // queue and command identifiers must already be in place.
  std::atomic_ref<std::uint16_t>(cq[0].status).store(1);  // success, phase 1: the driver polls this word
  ASSERT_EQ(reading.get(), plat::ERROR_SUCCESS);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(data[i * 4096 + 4095], i + 1) << i;
  EXPECT_EQ(get32(dg_page() + 8 * q + 4), 1u);  // the driver's completion head

  std::uint32_t counters[4];
  ASSERT_EQ(send(kGetTestInfo, Bytes(), counters, 16), plat::ERROR_SUCCESS);
  EXPECT_EQ(counters[2], 1u);  // total CPU requests
  EXPECT_EQ(counters[3], 0u);  // none in flight
}

TEST_F(VirtualDriveIo, WritesSplitAtTheTransferLimitAndReadBack) {
  FakeGroupController gpu(table_, 0, 4096);
  std::vector<std::uint8_t> data(300 * 4096);
  // The page number is added because i * 7 alone repeats in every page: 4096 * 7 is a multiple of
  // 256. With it, byte 0 is 0 in page 0 and 1 in page 1, so swapped neighbours differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  ASSERT_EQ(transfer(true, 10, data), plat::ERROR_SUCCESS);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), gpu.data().begin() + (kVdOffset + 10) * 4096));
  std::vector<std::uint32_t> blocks;
  // The count in the command is zero-based. The 300 blocks split into 128 + 128 + 44, and 128 *
  // 4096 bytes is 512 KiB.
  for (const nvme::Command& c : gpu.seen()) blocks.push_back((c.cdw12 & 0xFFFF) + 1);
  EXPECT_EQ(blocks, (std::vector<std::uint32_t>{128, 128, 44}));  // a limit of 512 KiB
  std::vector<std::uint8_t> back(data.size());
  ASSERT_EQ(transfer(false, 10, back), plat::ERROR_SUCCESS);
  EXPECT_EQ(back, data);
  ASSERT_TRUE(plat::FlushFileBuffers(disk_));
  EXPECT_EQ(gpu.seen().back().opcode, nvme::kIoFlush);
}

TEST_F(VirtualDriveIo, WithoutTheGpuModuleIoTimesOutAndAGroupResetAbortsIt) {
  driver_->knobs().set_io_timeout(50ms);
  std::vector<std::uint8_t> data(4096);
  // Nothing answers the queues here. The command that timed out still counts as in flight, which
  // is why the loop below waits for 2.
  EXPECT_EQ(transfer(false, 0, data), plat::ERROR_TIMEOUT);

  // Long enough that the second read is still waiting when the reset arrives, so it ends as
  // aborted and not as timed out.
  driver_->knobs().set_io_timeout(10s);
  auto waiting = std::async(std::launch::async, [&] { return transfer(false, 0, data); });
  std::uint32_t counters[4] = {};
  for (auto until = std::chrono::steady_clock::now() + 5s;
       counters[3] < 2 && std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(send(kGetTestInfo, Bytes(), counters, 16), plat::ERROR_SUCCESS);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(counters[3], 2u);  // the abandoned command and the waiting one
  ASSERT_EQ(send(kDgReset, u32_payload(0)), plat::ERROR_SUCCESS);
  EXPECT_EQ(waiting.get(), plat::ERROR_OPERATION_ABORTED);
  ASSERT_EQ(send(kGetTestInfo, Bytes(), counters, 16), plat::ERROR_SUCCESS);
  // The reset clears the abandoned command as well as the waiting one.
  EXPECT_EQ(counters[3], 0u);
}

}  // namespace
}  // namespace sim::driver_test
