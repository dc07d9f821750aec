// Level 0 Discovery answers a drive might give, fed to the session driver
// through a recording transport.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/drive/opal/opal_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Lets the session driver run its discovery against prepared answers and checks the lock state,
// ComID and class it derives. discovery() joins descriptors into an answer, and probe() hands that
// to a device through this transport, runs Discovery0 and collects the results. Only IfRecv
// supplies data, and IfSend counts its calls so that probe() can require none. The ATA and SCSI
// calls return 1.
class RecordedDrive final : public COpalInvoker {
 public:
  explicit RecordedDrive(Bytes discovery, int* sends) : discovery_(std::move(discovery)), sends_(sends) {}
  plat::DWORD Open() override { return 0; }
  void Close() override {}
  plat::DWORD AtaTrustedSend(std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override { return 1; }
  plat::DWORD ScsiSecurityProtocolOut(std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override {
    return 1;
  }
  plat::DWORD AtaTrustedReceive(std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override { return 1; }
  plat::DWORD ScsiSecurityProtocolIn(std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override {
    return 1;
  }
  plat::DWORD IfSend(std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t, std::uint16_t) override {
    ++*sends_;
    return 0;
  }
  plat::DWORD IfRecv(std::uint32_t, std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                     std::uint16_t comid) override {
    EXPECT_EQ(protocol, 1);
    EXPECT_EQ(comid, 1);
    // A short answer leaves the rest of the caller's buffer as it was, and a long one is cut at
    // the length asked for.
    std::memcpy(buffer, discovery_.data(), std::min<std::size_t>(length, discovery_.size()));
    return 0;
  }

 private:
  Bytes discovery_;
  // Borrowed from probe(), whose counter has to outlive the device that owns this transport.
  int* sends_;
};

// A discovery answer: header, then each descriptor (code, version, length, data).
struct Descriptor {
  // The data length is written as a single byte, so data may hold at most 255 bytes.
  std::uint16_t code;
  Bytes data;
};

// A negative length_override announces the true length; zero or more is announced as given,
// whatever follows.
Bytes discovery(const std::vector<Descriptor>& descriptors, std::int64_t length_override = -1) {
  Bytes out(48, 0);
  for (const Descriptor& d : descriptors) {
    out.insert(out.end(), {static_cast<std::uint8_t>(d.code >> 8), static_cast<std::uint8_t>(d.code), 0x10,
                           static_cast<std::uint8_t>(d.data.size())});
    out.insert(out.end(), d.data.begin(), d.data.end());
  }
  // The announced length leaves out its own four bytes: a header and one 12-byte descriptor make
  // 48 + 4 + 12 = 64, announced as 60.
  const auto length = static_cast<std::uint32_t>(length_override >= 0 ? length_override : out.size() - 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return out;
}

// The flags are the first data byte. As the cases use them, 0x02 is enabled and 0x04 is locked, so
// 0x07 has both while 0x03 and 0x05 have one each.
Descriptor locking(std::uint8_t flags) {
  Bytes d(12, 0);
  d[0] = flags;
  return {0x0002, d};
}

// The ComID fills the first two data bytes, high byte first, so size must be at least 2.
Descriptor ssc(std::uint16_t code, std::uint16_t comid, std::size_t size = 16) {
  Bytes d(size, 0);
  d[0] = static_cast<std::uint8_t>(comid >> 8);
  d[1] = static_cast<std::uint8_t>(comid);
  return {code, d};
}

// The cases and probe() fill this by position, so the field order matters. A class of 0 means that
// none was found.
struct Probe {
  bool locked;
  std::uint16_t comid;
  std::uint16_t ssc;
};

Probe probe(Bytes answer) {
  // Declared before the device, so it is still there when the device and its transport are
  // destroyed.
  int sends = 0;
  CDravoOpalDevice device(std::make_unique<RecordedDrive>(std::move(answer), &sends), 0);
  // The three accessors below report what this call stored, so it has to come first.
  EXPECT_EQ(device.Discovery0(), 0u);
  EXPECT_EQ(sends, 0);
  return {device.is_locked(), device.base_comid(), device.security_subsystem_class()};
}

// The locking flags alone are not enough: without a class descriptor, 0x07 still counts as
// unlocked. With Enterprise and Opal V2 both present, V2 supplies the ComID in either order.
TEST(OpalDiscovery, LockedOnlyWithAClassAndBothFlags) {
  const Descriptor tper{0x0001, Bytes(12, 0x11)};
  struct Case {
    const char* what;
    std::vector<Descriptor> descriptors;
    Probe expected;
  } cases[] = {
      {"no SSC descriptor", {tper, locking(0x07)}, {false, 0, 0}},
      {"Opal V2, enabled and locked", {tper, locking(0x0F), ssc(0x0203, 0x07FE)}, {true, 0x07FE, 0x0203}},
      {"Opal V1", {locking(0x07), ssc(0x0200, 0x0FF0, 4)}, {true, 0x0FF0, 0x0200}},
      {"Enterprise and Opal V2: the V2 ComID", {locking(0x07), ssc(0x0100, 0x0001), ssc(0x0203, 0x1000)},
       {true, 0x1000, 0x0203}},
      {"Opal V2 before Enterprise: still V2", {locking(0x07), ssc(0x0203, 0x1000), ssc(0x0100, 0x0001)},
       {true, 0x1000, 0x0203}},
      {"enabled without locked", {locking(0x03), ssc(0x0203, 0x07FE)}, {false, 0x07FE, 0x0203}},
      {"locked without enabled", {locking(0x05), ssc(0x0203, 0x07FE)}, {false, 0x07FE, 0x0203}},
      {"unknown codes are skipped", {{0x0400, Bytes(8, 0xFF)}, locking(0x07), ssc(0x0203, 0x07FE)},
       {true, 0x07FE, 0x0203}},
  };
  for (const Case& c : cases) {
    const Probe p = probe(discovery(c.descriptors));
    EXPECT_EQ(p.locked, c.expected.locked) << c.what;
    EXPECT_EQ(p.comid, c.expected.comid) << c.what;
    EXPECT_EQ(p.ssc, c.expected.ssc) << c.what;
  }
}

TEST(OpalDiscovery, NothingIsReadPastTheAnnouncedLengthOrTheBuffer) {
  // The header announces less than what follows: the SSC descriptor lies beyond it.
  Bytes cut = discovery({locking(0x07), ssc(0x0203, 0x07FE)}, 48 - 4 + 16);
  // The announced 60 bytes end at offset 64, exactly where the SSC descriptor begins. With no
  // class recorded, the flags 0x07 do not make the drive locked.
  EXPECT_FALSE(probe(cut).locked);
  EXPECT_EQ(probe(cut).ssc, 0);

  // Descriptors up to the buffer's end, the last one's length running past it,
  // and a header that announces far more than 2048 bytes.
  std::vector<Descriptor> many = {locking(0x07), ssc(0x0203, 0x07FE)};
  while (discovery(many).size() < 2048 - 16) many.push_back({0x0400, Bytes(12, 0)});
  Bytes full = discovery(many, 0x7FFFFFFF);
  // Leaves room for one bare descriptor header in the last four of the 2048 bytes.
  full.resize(2048 - 4);
  full.insert(full.end(), {0x02, 0x03, 0x10, 0xFF});  // an Opal V2 descriptor with its data past the end
  const Probe p = probe(full);
  EXPECT_TRUE(p.locked);
  // This is the ComID of the descriptor near the front; nothing at the end of the buffer may
  // replace it.
  EXPECT_EQ(p.comid, 0x07FE);

  // A first descriptor of length 0 records nothing.
  Bytes empty = discovery({{0x0002, {}}, ssc(0x0203, 0x07FE)});
  // The complete SSC descriptor behind the empty one is not recorded either, although the
  // announced length covers it.
  EXPECT_EQ(probe(empty).ssc, 0);
}

}  // namespace
