// The DriverRequest frame and the request records, decoded from hand-built bytes.
#include <gtest/gtest.h>

#include "platform/sim/driver/driver_frame.h"
#include "platform/sim/driver/driver_records.h"
#include "platform/sim/driver/tests/driver_fixture.h"

namespace sim::driver_test {
namespace {

// The offsets below follow from the sizes: 12 bytes come before the payload (total length at 0,
// payload length at 8), then the payload, then a 4-byte trailer. With 4 payload bytes that is 12 +
// 4 + 4 = 20, with the trailer at 16; an empty payload gives 16.
TEST(Frame, LengthsThatDisagreeOrATrailerAreRefused) {
  const std::vector<std::uint8_t> good = frame(kDgDestroy, u32_payload(2).b);
  ASSERT_EQ(good.size(), 20u);
  DriverFrame f;
  ASSERT_EQ(decode_frame(good.data(), 20, &f), plat::ERROR_SUCCESS);
  EXPECT_EQ(f.command, kDgDestroy);
  EXPECT_EQ(f.payload_length, 4u);
  EXPECT_EQ(get32(f.payload), 2u);

  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    std::uint32_t buffer_length;
  } cases[] = {
      {"total length one more than the buffer", 0, 21, 20}, {"payload length past the buffer", 8, 8, 20},
      {"payload length short of the buffer", 8, 0, 20},     {"trailer not zero", 16, 1, 20},
      {"buffer shorter than the frame says", 0, 20, 19},
  };
  for (const Case& c : cases) {
    // Starting again from the good frame keeps one disagreement per case. The payload length of 8
    // would need 12 + 8 + 4 = 24 bytes, and 0 would account for just 16 of the 20. The last case
    // rewrites the same 20 and shortens the buffer length instead.
    std::vector<std::uint8_t> bad = good;
    Bytes b;
    b.b = bad;
    b.u32(c.at, c.value);
    EXPECT_EQ(decode_frame(b.b.data(), c.buffer_length, &f), plat::ERROR_INVALID_PARAMETER) << c.what;
  }
  // One byte less than the smallest possible frame, so the header and trailer cannot both fit.
  EXPECT_EQ(decode_frame(good.data(), 15, &f), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(decode_frame(nullptr, 0, &f), plat::ERROR_INVALID_PARAMETER);
}

TEST(Records, DriveGroupCreateTakesTheUsedMemberEntries) {
  const Bytes r = dg_create(3, 1000, 4, {{0, 1}, {5, 1}, {0xFFFF, 6}});
  DgCreateRecord d;
  ASSERT_EQ(decode_dg_create(r.b.data(), 160, &d), plat::ERROR_SUCCESS);
  EXPECT_EQ(d.dg_id, 3u);
  EXPECT_EQ(d.size_blocks, 1000u);
  EXPECT_EQ(d.parity_count, 1);
  EXPECT_EQ(d.raid_mode, 4u);
  ASSERT_EQ(d.members.size(), 3u);
  EXPECT_EQ(d.members[1].slot, 5);
  // Slot 0xFFFF is decoded like the others, with its state, and does not end the list or get
  // dropped.
  EXPECT_EQ(d.members[2].slot, 0xFFFF);
  EXPECT_EQ(d.members[2].state, 6);
  EXPECT_EQ(decode_dg_create(r.b.data(), 159, &d), plat::ERROR_INVALID_PARAMETER);
}

TEST(Records, VirtualDriveCreateUnpadsItsTextsAndNeedsTheNqnTerminator) {
  Bytes r = vd_create(1, 2, 96, 400, "nqn.test:vd");
  VdCreateRecord v;
  ASSERT_EQ(decode_vd_create(r.b.data(), 392, &v), plat::ERROR_SUCCESS);
  EXPECT_EQ(v.offset_blocks, 96u);
  EXPECT_EQ(v.size_blocks, 400u);
  EXPECT_EQ(v.nqn, "nqn.test:vd");
  EXPECT_EQ(v.model, "Dravo Virtual Drive");
  EXPECT_EQ(v.serial, "00000000DEADBEEF");
  EXPECT_EQ(v.firmware, "1.0");
  EXPECT_EQ(v.eui64[7], 0xA7);
  EXPECT_EQ(v.transfer_shift, 7);
  EXPECT_TRUE(v.no_forcekmem);
  // 223 NQN characters leave no terminator.
  r.text(68, std::string(223, 'n'));
  // Nothing but the NQN changed since the decode that succeeded, so the refusal comes from that
  // field alone.
  EXPECT_EQ(decode_vd_create(r.b.data(), 392, &v), plat::ERROR_INVALID_PARAMETER);
}

TEST(Records, LengthsTheRecordsFixAreChecked) {
  InternalIoRecord io;
  Bytes write(40 + 8);
  // The data length at 32 must be covered by the bytes after the 40-byte head: 40 + 8 = 48 passes,
  // while 44 leaves 4 of the 8.
  write.u32(8, InternalIoRecord::kWrite).u64(32, 8);
  EXPECT_EQ(decode_internal_io(write.b.data(), 48, &io), plat::ERROR_SUCCESS);
  EXPECT_EQ(decode_internal_io(write.b.data(), 44, &io), plat::ERROR_INVALID_PARAMETER);  // data cut short
  Bytes read(40);
  read.u64(32, 1 << 20);
  EXPECT_EQ(decode_internal_io(read.b.data(), 40, &io), plat::ERROR_SUCCESS);  // a read's data is the reply

  SecurityRecord sec;
  Bytes send(16 + 4);
  // The same rule with a 16-byte head and the data length at 8: 16 + 4 = 20, so 19 is refused.
  send.u32(0, 2).u8(4, 1).u16(6, 0x07FE).u32(8, 4);
  ASSERT_EQ(decode_security_send(send.b.data(), 20, &sec), plat::ERROR_SUCCESS);
  EXPECT_EQ(sec.comid, 0x07FE);
  EXPECT_EQ(decode_security_send(send.b.data(), 19, &sec), plat::ERROR_INVALID_PARAMETER);

  std::string nqn;
  Bytes kmem(223);
  kmem.text(0, std::string(223, 'q'));
  ASSERT_EQ(decode_forcekmem(kmem.b.data(), 223, &nqn), plat::ERROR_SUCCESS);
  EXPECT_EQ(nqn.size(), 223u);  // the whole field, no terminator needed

  PdDgidRecord dgid;
  Bytes id(228);
  // Unlike the field above, this 224-byte one needs a terminator. Filled to the end it is refused;
  // a zero in its last byte, 223, leaves a text of 223 characters.
  id.text(0, std::string(224, 'g'));
  EXPECT_EQ(decode_pd_dgid(id.b.data(), 228, &dgid), plat::ERROR_INVALID_PARAMETER);
  id.u8(223, 0).u32(224, 2);
  ASSERT_EQ(decode_pd_dgid(id.b.data(), 228, &dgid), plat::ERROR_SUCCESS);
  EXPECT_EQ(dgid.identity.size(), 223u);
  EXPECT_EQ(dgid.dg_id, 2u);
}

class Requests : public DriverTest {};

TEST_F(Requests, BadFramesAndUnknownCommandsAreRefusedThroughTheInterface) {
  std::vector<std::uint8_t> f = frame(kDgReset, u32_payload(0).b);
  // The low byte of the total length goes from 20 to 99, so the frame no longer agrees with its
  // buffer.
  f[0] = 99;
  EXPECT_EQ(send_frame(f), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(send(0x42440), plat::ERROR_INVALID_FUNCTION);    // a function number the driver lacks
  EXPECT_EQ(send(kDgReset), plat::ERROR_INVALID_PARAMETER);  // its u32 missing
  plat::DWORD got = 0;
  std::vector<std::uint8_t> g = frame(kCpuNrGet, {});
  // The frame itself is well formed, so what is refused here is the control code.
  EXPECT_FALSE(plat::DeviceIoControl(handle_, 0x4D014, g.data(), 16, nullptr, 0, &got, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_FUNCTION);
  std::uint8_t small[2];
  // The CPU count is a 32-bit value, and 2 bytes cannot hold it.
  EXPECT_EQ(send(kCpuNrGet, Bytes(), small, 2), plat::ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
}  // namespace sim::driver_test
