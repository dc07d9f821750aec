/*
 * Derives a disk's Windows names from its identity once, in the constructor, so the accessors can
 * hand out fixed strings afterwards. Two hashes of the id form the device instance; the trimmed
 * and cut vendor and product texts are joined to it, in lower case for the interface path and in
 * upper case for the instance id.
 */
#include "platform/sim/machine/disk.h"

#include <cctype>
#include <cstdio>

#include "platform/sim/machine/nvme_controller.h"
#include "platform/win32_setupapi.h"

namespace sim {
namespace {

// Trailing spaces go before the cut, so a padded "ACME    " becomes "acme". A space inside the
// kept part turns into '_': "AB CD" at width 3 gives "ab_".
std::string path_word(std::string text, std::size_t width, bool upper) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  text = text.substr(0, width);
  for (char& c : text) {
    if (c == ' ') c = '_';
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

std::uint32_t stable_hash(std::string_view text) {
  // FNV-1a over the bytes. Instance ids are built from it, so another start value or multiplier
  // would rename every disk.
  std::uint32_t h = 2166136261u;
  for (char c : text) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return h;
}

std::string guid_text(const plat::GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

Disk::Disk(std::string id, DiskIdentity identity, std::shared_ptr<BlockStore> store,
           std::uint32_t sector_size, int numa_node, std::shared_ptr<NvmeController> controller)
    : id_(std::move(id)),
      identity_(std::move(identity)),
      store_(std::move(store)),
      sector_size_(sector_size),
      numa_node_(numa_node),
      controller_(std::move(controller)) {
  char instance[32];
  std::snprintf(instance, sizeof instance, "4&%08x&0&%06x", stable_hash(id_),
                stable_hash(id_ + "#") & 0xFFFFFF);
  const std::string device = "disk&ven_" + path_word(identity_.vendor, 8, false) + "&prod_" +
                             path_word(identity_.product, 16, false);
  interface_path_ = "\\\\?\\scsi#" + device + "#" + path_word(instance, 64, false) + "#" +
                    guid_text(plat::GUID_DEVINTERFACE_DISK);
  instance_id_ = "SCSI\\DISK&VEN_" + path_word(identity_.vendor, 8, true) + "&PROD_" +
                 path_word(identity_.product, 16, true) + "\\" + path_word(instance, 64, true);
  // A friendly name that is set but empty stays empty; the default text is for an unset one.
  friendly_name_ = identity_.friendly_name
                       ? *identity_.friendly_name
                       : identity_.vendor + " " + identity_.product + " SCSI Disk Device";
}

}  // namespace sim
