/*
 * Checks how a disk's WWID text is chosen from its designators and compared with a wanted
 * identity. WwidChooser is fed designators one by one and keeps the best so far; wwid_equal
 * compares two texts under special rules. The DiskDesignators tests then run scsi_get_dev_wwid on
 * simulated disks, where a designator's association also decides whether it counts.
 */
#include "server/hw/disks/disk_wwid.h"

#include <gtest/gtest.h>

#include "platform/win32_storage_ioctl.h"
#include "server/hw/disks/disk_identity.h"
#include "server/hw/sys/scoped_handle.h"
#include "server/hw/tests/hw_machine.h"

namespace hw_test {
namespace {

using plat::StorageIdTypeEUI64;
using plat::StorageIdTypeFCPHName;
using plat::StorageIdTypeScsiNameString;
using plat::StorageIdTypeVendorId;

struct Designator {
  std::uint32_t type;
  std::string bytes;
};

// The length is given because the bytes contain zeros: read as a plain C string, this one would
// end after 0x50 and the next would be empty.
const std::string kNaa8("\x50\x00\xc5\x00\xa0\xb1\xc2\x01", 8);
const std::string kEui8("\x00\x11\x22\x33\x44\x55\x66\x77", 8);

TEST(WwidChooser, PrecedenceOfDesignatorKinds) {
  // NAA wins over EUI-64 in either order, and a name replaces an NAA. T10 does not displace an
  // EUI-64, but a later T10 replaces an earlier one. NAA passes with 8 or 16 bytes and is ignored
  // with 12; bytes become upper-case hex digits.
  struct Case {
    const char* what;
    std::vector<Designator> designators;
    const char* text;  // null: nothing taken
  } cases[] = {
      {"NAA after EUI-64", {{StorageIdTypeEUI64, kEui8}, {StorageIdTypeFCPHName, kNaa8}}, "naa.5000C500A0B1C201"},
      {"EUI-64 after NAA", {{StorageIdTypeFCPHName, kNaa8}, {StorageIdTypeEUI64, kEui8}}, "naa.5000C500A0B1C201"},
      {"name after NAA", {{StorageIdTypeFCPHName, kNaa8}, {StorageIdTypeScsiNameString, "iqn.2024-01.test:disk"}},
       "iqn.2024-01.test:disk"},
      {"EUI-64 bytes after a zero byte", {{StorageIdTypeEUI64, kEui8}}, "eui.0011223344556677"},
      {"T10 alone", {{StorageIdTypeVendorId, "DRAVO   serial 1"}}, "t10.DRAVO   serial 1"},
      {"T10 after EUI-64", {{StorageIdTypeEUI64, kEui8}, {StorageIdTypeVendorId, "VENDOR  x"}}, "eui.0011223344556677"},
      {"T10 after T10", {{StorageIdTypeVendorId, "A"}, {StorageIdTypeVendorId, "B"}}, "t10.B"},
      {"NAA of 12 bytes", {{StorageIdTypeFCPHName, std::string(12, '\x11')}}, nullptr},
      {"EUI-64 of 20 bytes", {{StorageIdTypeEUI64, std::string(20, '\x11')}}, nullptr},
      {"NAA of 16 bytes", {{StorageIdTypeFCPHName, std::string(16, '\xab')}}, "naa.ABABABABABABABABABABABABABABABAB"},
      {"unknown type", {{5, "whatever"}}, nullptr},
  };
  for (const Case& c : cases) {
    // A new chooser for each case, since what one visit takes affects the next.
    WwidChooser chooser;
    for (const Designator& d : c.designators) chooser.visit(d.type, d.bytes);
    EXPECT_EQ(chooser.taken(), c.text != nullptr) << c.what;
    if (c.text) {
      EXPECT_EQ(chooser.text(), c.text) << c.what;
    }
  }
}

TEST(WwidChooser, LongNameIsCutTo255Characters) {
  WwidChooser chooser;
  chooser.visit(StorageIdTypeScsiNameString, std::string(300, 'n'));
  EXPECT_EQ(chooser.text(), std::string(255, 'n'));
}

TEST(WwidEqual, Rules) {
  // The comparison is not symmetric: the disk's text comes first, and swapping the "iqn" and "xqn"
  // texts turns true into false. In the T10 row "t10." and the 8-character vendor field make up
  // the 12 skipped characters, which leaves "nqn.test:vd0". For "i" and "x" nothing remains after
  // the first character, so they are equal.
  struct Case {
    const char* disk;
    const char* wanted;
    bool equal;
  } cases[] = {
      {"naa.5000C500A0B1C201", "naa.5000C500A0B1C201", true},
      {"iqn.test:vd0", "xqn.test:vd0", true},      // differs only in the first character
      {"xqn.test:vd0", "iqn.test:vd0", false},     // only a disk text beginning with i
      {"t10.DRAVO   nqn.test:vd0", "nqn.test:vd0", true},  // any 12 characters, then the identity
      {"abc", "abd", false},
      {"short", "", false},
      {"i", "x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(wwid_equal(c.disk, c.wanted), c.equal) << c.disk << " " << c.wanted;
}

// Three disks: one with designators of its port and target only, one that mixes a port's with its
// own, and one with none.
class DiskDesignators : public HwMachineTest {
  const char* machine_text() const override {
    return R"(
disks:
  - id: ports
    size: 1MiB
    designators:
      - {type: naa, hex: "5000c500a0b1c2ff", association: port}
      - {type: name, text: "iqn.2024-01.test:target", association: target}
  - id: mixed
    size: 1MiB
    designators:
      - {type: naa, hex: "5000c500a0b1c2ff", association: port}
      - {type: eui64, hex: "0011223344556677"}
      - {type: t10, text: "VENDOR  ignored"}
  - {id: bare, size: 1MiB}
)";
  }

 protected:
  int wwid_of(const std::string& id, std::string& text) {
    const ScopedHandle disk = open_device_wide(disk_path(id));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(disk.valid());
    return scsi_get_dev_wwid(disk.get(), text);
  }
};

// Only designators of the device itself count, in the order the disk reports them.
TEST_F(DiskDesignators, OnlyDeviceAssociationCounts) {
  std::string text = "unchanged";
  // With nothing usable the result is -2 and the caller's text stays as it was.
  EXPECT_EQ(wwid_of("ports", text), -2);
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(wwid_of("bare", text), -2);
  EXPECT_EQ(wwid_of("mixed", text), 0);
  // Had the port's NAA counted, it would have outranked the EUI-64 and given
  // "naa.5000C500A0B1C2FF".
  EXPECT_EQ(text, "eui.0011223344556677");
}

TEST_F(DiskDesignators, FailedQueryIsInvalid) {
  machine().disk("mixed")->faults().fail_nth("IOCTL_STORAGE_QUERY_PROPERTY", 1, plat::ERROR_IO_DEVICE);
  std::string text;
  // A failed query gives -22, distinct from the -2 of a disk that answers but has no usable
  // designator.
  EXPECT_EQ(wwid_of("mixed", text), -22);
}

}  // namespace
}  // namespace hw_test
