/*
 * Chooses one text among a disk's designators by a ranking that looks at the type taken last, and
 * compares such texts with an identity. Whatever visit accepts goes through take, which stores
 * text and type together.
 */
#include "server/hw/disks/disk_wwid.h"

#include "platform/win32_storage_ioctl.h"

namespace {

constexpr std::size_t kMaxWwidText = 255;

// The bytes up to the first zero byte.
std::string text_of(std::string_view bytes) { return std::string(bytes.substr(0, bytes.find('\0'))); }

// Hexadecimal keeps a binary designator printable and whole: bytes after a
// zero byte still tell two disks apart.
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace

void WwidChooser::take(std::uint32_t type, std::string text) {
  text.resize(std::min(text.size(), kMaxWwidText));
  text_ = std::move(text);
  last_type_ = type;
}

void WwidChooser::visit(std::uint32_t type, std::string_view bytes) {
  switch (type) {
    case plat::StorageIdTypeFCPHName:
      // Eight bytes become "naa." and 16 hexadecimal digits; a designator of any other length than
      // 8 or 16 is ignored.
      if (bytes.size() == 8 || bytes.size() == 16) take(type, "naa." + hex_of(bytes));
      break;
    case plat::StorageIdTypeScsiNameString:
      take(type, text_of(bytes));
      break;
    case plat::StorageIdTypeEUI64:
      // Gives way to an FCPH name if that was taken last.
      if ((bytes.size() == 8 || bytes.size() == 12 || bytes.size() == 16) &&
          last_type_ != plat::StorageIdTypeFCPHName)
        take(type, "eui." + hex_of(bytes));
      break;
    case plat::StorageIdTypeVendorId:
      // The last resort: once another type has been taken, vendor texts no longer get in.
      if (!last_type_ || last_type_ == plat::StorageIdTypeVendorId)
        take(type, "t10." + text_of(bytes));
      break;
    default:
      break;
  }
}

bool wwid_equal(const std::string& disk_text, const std::string& wanted) {
  if (disk_text == wanted) return true;
  // Disk text "iqn.a" thus matches "nqn.a".
  if (!disk_text.empty() && disk_text[0] == 'i' && !wanted.empty() &&
      disk_text.compare(1, std::string::npos, wanted, 1) == 0)
    return true;
  // For example, "t10." and eight more characters are skipped before the comparison.
  return disk_text.size() >= 12 && disk_text.compare(12, std::string::npos, wanted) == 0;
}
