/*
 * Turns the parsed YAML of a machine file into a checked MachineConfig, or into one line of text
 * that says what is wrong and where. parse_machine_config runs parse_sections, which hands
 * sections to readers that start from default records and overwrite what the file gives. Most maps
 * go through a MapReader, which remembers the keys it was asked for so that finish can refuse the
 * rest. A refusal is thrown as ConfigError from any depth and becomes a message and -EINVAL at the
 * top. Volumes are read last, because they name controllers and disks by id.
 */
#include "platform/sim/machine/machine_config.h"

#include <cctype>
#include <set>
#include <stdexcept>

#include "platform/win32_storage_ioctl.h"
#include <cerrno>

namespace sim {
namespace {

// A refusal of the machine file at a node.
struct ConfigError {
  // Counts lines from 0; the null mark has line -1 and stands for no place in the file.
  YAML::Mark mark;
  std::string message;
};

// Throws, so a value-returning function may end in a call to it, as parse_size and parse_owner do.
[[noreturn]] void refuse(const YAML::Node& node, std::string message) {
  // A key that is not there has no place in the file: the error names none.
  throw ConfigError{node.IsDefined() ? node.Mark() : YAML::Mark::null_mark(), std::move(message)};
}

std::string where(std::string_view source, const YAML::Mark& mark) {
  std::string out(source);
  if (mark.line >= 0) out += ": line " + std::to_string(mark.line + 1);
  return out;
}

// Reads a number with an optional binary unit and returns bytes: "4GiB" splits into 4 and "GiB",
// and 4 << 30 is 4294967296.
std::uint64_t parse_size(const YAML::Node& node, const std::string& what) {
  const std::string text = node.as<std::string>();
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    // Base 0 lets the prefix choose the base: "0x200" is 512, and "010" is octal, so 8. `used`
    // ends up at the first character that is not part of the number.
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    refuse(node, what + ": not a size: '" + text + "'");
  }
  // Everything after the number counts as the unit, spaces included, so "4 GiB" is refused for its
  // unit " GiB".
  const std::string unit = text.substr(used);
  static const std::pair<const char*, int> units[] = {
      {"", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
  // A bare number has the unit "", which matches the first entry and shifts by 0. The match is
  // exact in case.
  for (const auto& [name, shift] : units)
    if (unit == name) return value << shift;
  refuse(node, what + ": unknown size unit '" + unit + "' (KiB, MiB, GiB, TiB)");
}

// The bytes of a text of hex digit pairs.
std::optional<std::string> parse_hex(std::string_view text) {
  // Empty text is no value at all, and an odd count would leave half a byte over.
  if (text.empty() || text.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string pair(text.substr(i, 2));
    // Both characters are checked first because std::stoi alone would also take a leading space or
    // sign, such as "+5". The casts matter too: isxdigit is undefined for a negative char.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  }
  return out;
}

// Turns the empty result of parse_hex into a refusal at the node. The returned string holds raw
// bytes and may contain zeros, so use its size and not a C string length.
std::string hex_bytes(const YAML::Node& node, const std::string& what) {
  const std::string text = node.as<std::string>();
  auto bytes = parse_hex(text);
  if (!bytes) refuse(node, what + ": not pairs of hex digits: '" + text + "'");
  return *bytes;
}

// Reads the keys of one map and refuses the ones it was not asked for.
class MapReader {
 public:
  // An absent map is accepted and behaves as one without keys, so optional sections need no test
  // at the caller. A key written with no value is a defined null node, not a map, and is refused.
  MapReader(const YAML::Node& node, std::string what) : node_(node), what_(std::move(what)) {
    if (node_ && !node_.IsMap()) refuse(node_, what_ + ": expected a map");
  }

  const std::string& what() const { return what_; }

  YAML::Node take(const char* key) {
    // Recorded even if the map lacks the key: the set says what may appear, not what did.
    seen_.insert(key);
    return node_ ? node_[key] : YAML::Node(YAML::NodeType::Undefined);
  }

  // Leaves `out` as it was when the key is absent, which is how the defaults in the records
  // survive.
  template <class T>
  void get(const char* key, T& out) {
    // A value of the wrong type makes as<T> throw a YAML exception, which parse_machine_config
    // reports with its own mark.
    if (YAML::Node n = take(key)) out = n.as<T>();
  }
  void get_size(const char* key, std::uint64_t& out) {
    if (YAML::Node n = take(key)) out = parse_size(n, what_ + "." + key);
  }
  void get_location(const char* key, PciLocation& out) {
    if (YAML::Node n = take(key)) {
      auto loc = PciLocation::parse(n.as<std::string>());
      if (!loc) refuse(n, what_ + "." + key + ": not a PCI location 'dddd:bb:dd.f'");
      out = *loc;
    }
  }
  void require(const char* key) {
    // Going through take also marks the key as known. The refusal points at the map, since a
    // missing key has no line of its own.
    if (!take(key)) refuse(node_, what_ + ": missing key '" + key + "'");
  }

  // Refuses keys nobody took.
  void finish() const {
    // Belongs after the last take or get: a key first asked for later would already have been
    // refused here as unknown.
    if (!node_) return;
    for (const auto& entry : node_) {
      const std::string key = entry.first.as<std::string>();
      if (!seen_.count(key)) refuse(entry.first, what_ + ": unknown key '" + key + "'");
    }
  }

 private:
  YAML::Node node_;
  std::string what_;
  std::set<std::string> seen_;
};

ControllerOwner parse_owner(const YAML::Node& node, const std::string& what) {
  const std::string text = node.as<std::string>();
  if (auto owner = owner_from_name(text)) return *owner;
  refuse(node, what + ": owner is 'inbox', 'dravo' or 'other', not '" + text + "'");
}

// Begins with the OpalConfig defaults, so an empty map is a complete description. Values are
// checked after finish, so a misspelt key is reported ahead of a bad value.
OpalConfig read_opal(const YAML::Node& node, const std::string& what) {
  MapReader r(node, what);
  OpalConfig o;
  r.get("ssc", o.ssc);
  r.get("base_comid", o.base_comid);
  r.get("password", o.password);
  // Written in the file as hex pairs but kept as raw bytes: "00ff" becomes two bytes.
  if (YAML::Node n = r.take("salt")) o.salt = hex_bytes(n, what + ".salt");
  r.get("iterations", o.iterations);
  r.finish();
  if (o.ssc != "opal2" && o.ssc != "opal1" && o.ssc != "enterprise" && o.ssc != "none")
    refuse(node, what + ": ssc is 'opal2', 'opal1', 'enterprise' or 'none', not '" + o.ssc + "'");
  if (o.iterations == 0) refuse(node, what + ": iterations is at least 1");
  return o;
}

// Serves both nvme.defaults and each controller, overwriting just the fields whose keys are
// present. It leaves finish to the caller, because a controller entry also takes id, pci, port and
// slot; in nvme.defaults those four are refused as unknown.
void read_controller_fields(MapReader& r, NvmeControllerConfig& c) {
  r.get("vendor_id", c.vendor_id);
  r.get("device_id", c.device_id);
  r.get("subsystem_vendor_id", c.subsystem_vendor_id);
  r.get("nqn", c.nqn);
  r.get("model", c.model);
  r.get("serial", c.serial);
  r.get("firmware", c.firmware);
  r.get("version", c.version);
  r.get_size("size", c.size);
  r.get("lba_shift", c.lba_shift);
  r.get("io_queues", c.io_queues);
  r.get("queue_entries", c.queue_entries);
  r.get("mdts_pages", c.mdts_pages);
  r.get("doorbell_stride", c.doorbell_stride);
  r.get("timeout_ms", c.timeout_ms);
  r.get("numa_node", c.numa_node);
  r.get("vwc", c.vwc);
  r.get("in_memory", c.in_memory);
  r.get("oacs", c.oacs);
  r.get("oncs", c.oncs);
  r.get("dlfeat", c.dlfeat);
  r.get("temperature_k", c.temperature_k);
  r.get("npem", c.npem);
  r.get("npem_capable", c.npem_capable);
  r.get("indicators", c.indicators);
  // Replaces the whole record: a controller with its own opal map starts from the OpalConfig
  // defaults and inherits nothing from nvme.defaults.opal.
  if (YAML::Node n = r.take("opal")) c.opal = read_opal(n, r.what() + ".opal");
  if (YAML::Node n = r.take("owner")) c.owner = parse_owner(n, r.what());
  if (YAML::Node n = r.take("compat_drivers")) {
    // A given list replaces the former one instead of adding to it, and an empty list leaves no
    // drivers. The order in the file is kept.
    c.compat_drivers.clear();
    for (const auto& d : n) c.compat_drivers.push_back(parse_owner(d, r.what() + ".compat_drivers"));
  }
}

// Judges the merged record, after defaults and the controller's own keys are combined. A bad value
// that came from nvme.defaults is therefore reported at the controller that uses it.
void check_controller(const YAML::Node& node, const NvmeControllerConfig& c,
                      const std::string& what) {
  // v & (v - 1) clears the lowest set bit, so a power of two leaves 0: 64 & 63 is 0, but 48 & 47
  // is 32. Zero needs its own test.
  auto power_of_two = [](std::uint64_t v) { return v && !(v & (v - 1)); };
  if (c.lba_shift != 9 && c.lba_shift != 12) refuse(node, what + ": lba_shift is 9 or 12");
  // lba_shift was checked just above, so the block here is 512 or 4096 bytes.
  if (c.size == 0 || c.size % (1ull << c.lba_shift)) refuse(node, what + ": size is not whole blocks");
  if (c.io_queues < 1 || c.io_queues > 1023) refuse(node, what + ": io_queues is 1 to 1023");
  if (c.queue_entries < 2 || c.queue_entries > 65536)
    refuse(node, what + ": queue_entries is 2 to 65536");
  if (!power_of_two(c.mdts_pages) || c.mdts_pages > 1024)
    refuse(node, what + ": mdts_pages is a power of two up to 1024");
  // The admin queue adds one to the I/O queues, and each queue pair has two doorbells. With stride
  // 4, 64 I/O queues need 65 * 2 * 4 = 520 bytes, and 511 are the most that fit in 4096.
  if (!power_of_two(c.doorbell_stride) || c.doorbell_stride < 4 ||
      (c.io_queues + 1) * 2 * c.doorbell_stride > 4096)
    refuse(node, what + ": doorbell_stride is a power of two from 4 whose doorbells fit one page");
  // The record has no default serial, so it must come from the controller's entry or from
  // nvme.defaults.
  if (c.serial.empty()) refuse(node, what + ": missing key 'serial'");
}

std::vector<NvmeControllerConfig> read_nvme(const YAML::Node& node) {
  MapReader r(node, "nvme");
  NvmeControllerConfig defaults;
  // Read ahead of the controllers, each of which starts as a copy of the result. The map may be
  // missing, which leaves the record's own defaults.
  MapReader d(r.take("defaults"), "nvme.defaults");
  read_controller_fields(d, defaults);
  d.finish();
  std::vector<NvmeControllerConfig> out;
  if (YAML::Node list = r.take("controllers")) {
    if (!list.IsSequence()) refuse(list, "nvme.controllers: expected a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string what = "nvme.controllers[" + std::to_string(i) + "]";
      MapReader c(list[i], what);
      // A fresh copy for each entry, so nothing set by one controller carries over to the next.
      NvmeControllerConfig ctrl = defaults;
      // Required because no default could be right: a controller needs an id of its own for
      // volumes to refer to.
      c.require("id");
      c.require("pci");
      c.get("id", ctrl.id);
      c.get_location("pci", ctrl.pci);
      // Unless the file names a port, it is the controller's location with the bus one lower: a
      // controller on bus 5 gets a port on bus 4. The "port" key is read afterwards so that it
      // wins.
      ctrl.port = ctrl.pci;
      ctrl.port.bus = static_cast<std::uint8_t>(ctrl.pci.bus - 1);
      c.get_location("port", ctrl.port);
      c.get("slot", ctrl.slot);
      read_controller_fields(c, ctrl);
      c.finish();
      check_controller(list[i], ctrl, what);
      out.push_back(ctrl);
    }
  }
  r.finish();
  return out;
}

DesignatorConfig read_designator(const YAML::Node& node, const std::string& what) {
  MapReader r(node, what);
  DesignatorConfig d;
  r.require("type");
  const YAML::Node type = r.take("type");
  const std::string t = type.as<std::string>();
  // Four names stand for storage id types, and a text of digits is taken as the type number
  // itself, so types without a name can still be described.
  if (t == "naa") d.type = plat::StorageIdTypeFCPHName;
  else if (t == "eui64") d.type = plat::StorageIdTypeEUI64;
  else if (t == "t10") d.type = plat::StorageIdTypeVendorId;
  else if (t == "name") d.type = plat::StorageIdTypeScsiNameString;
  else if (t.find_first_not_of("0123456789") == std::string::npos) d.type = std::stoul(t);
  else refuse(type, what + ": type is naa, eui64, t10, name or a number");
  // The code set follows from the type and has no key of its own. The test is on the value, so a
  // type given as a number is treated like its name.
  const bool binary = d.type == plat::StorageIdTypeFCPHName || d.type == plat::StorageIdTypeEUI64;
  d.code_set = binary ? plat::StorageIdCodeSetBinary : plat::StorageIdCodeSetAscii;
  // Both keys fill the same field. When both are given, text wins because it is read second.
  if (YAML::Node n = r.take("hex")) d.bytes = hex_bytes(n, what + ".hex");
  if (YAML::Node n = r.take("text")) d.bytes = n.as<std::string>();
  if (YAML::Node n = r.take("association")) {
    const std::string a = n.as<std::string>();
    if (a == "device") d.association = plat::StorageIdAssocDevice;
    else if (a == "port") d.association = plat::StorageIdAssocPort;
    else if (a == "target") d.association = plat::StorageIdAssocTarget;
    else refuse(n, what + ": association is device, port or target");
  }
  r.finish();
  return d;
}

// Builds one record per list entry. Keys whose value serves as another's default are read first:
// id before serial, and bus before vendor.
std::vector<DiskConfig> read_disks(const YAML::Node& list) {
  std::vector<DiskConfig> out;
  // A missing section means no disks and is no error.
  if (!list) return out;
  if (!list.IsSequence()) refuse(list, "disks: expected a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string what = "disks[" + std::to_string(i) + "]";
    MapReader r(list[i], what);
    DiskConfig disk;
    r.require("id");
    r.require("size");
    r.get("id", disk.id);
    r.get("bus", disk.bus);
    if (disk.bus != "scsi" && disk.bus != "sata") refuse(list[i], what + ": bus is scsi or sata");
    // Set before the "vendor" key is read, so that the file can override it.
    disk.vendor = disk.bus == "sata" ? "ATA" : "SIMSCSI";
    r.get("vendor", disk.vendor);
    disk.product = "Sim Disk";
    r.get("product", disk.product);
    r.get("revision", disk.revision);
    // The id doubles as the serial number unless the file gives one.
    disk.serial = disk.id;
    r.get("serial", disk.serial);
    // Kept optional so that an absent key and an empty text remain different.
    if (YAML::Node n = r.take("friendly_name")) disk.friendly_name = n.as<std::string>();
    r.get_size("size", disk.size);
    r.get("sector_size", disk.sector_size);
    // Has to precede the size check, which divides by sector_size.
    if (disk.sector_size != 512 && disk.sector_size != 4096)
      refuse(list[i], what + ": sector_size is 512 or 4096");
    if (disk.size == 0 || disk.size % disk.sector_size)
      refuse(list[i], what + ": size is not whole sectors");
    r.get("numa_node", disk.numa_node);
    // Short form for a single designator. It goes in ahead of the entries of "designators", which
    // follow in file order.
    if (YAML::Node n = r.take("wwid")) {
      auto d = designator_from_wwid(n.as<std::string>());
      if (!d) refuse(n, what + ".wwid: not naa.<hex>, eui.<hex>, t10.<text> or a name string");
      disk.designators.push_back(*d);
    }
    if (YAML::Node n = r.take("designators")) {
      for (std::size_t j = 0; j < n.size(); ++j)
        disk.designators.push_back(
            read_designator(n[j], what + ".designators[" + std::to_string(j) + "]"));
    }
    r.finish();
    out.push_back(disk);
  }
  return out;
}

// `ids` must already hold the ids of controllers and disks alike, since a volume may lie on
// either.
std::vector<VolumeConfig> read_volumes(const YAML::Node& list, const std::set<std::string>& ids) {
  std::vector<VolumeConfig> out;
  if (!list) return out;
  if (!list.IsSequence()) refuse(list, "volumes: expected a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string what = "volumes[" + std::to_string(i) + "]";
    MapReader r(list[i], what);
    VolumeConfig v;
    if (YAML::Node n = r.take("letter")) {
      const std::string l = n.as<std::string>();
      if (l.size() != 1 || !std::isalpha(static_cast<unsigned char>(l[0])))
        refuse(n, what + ": letter is one letter");
      // Stored in upper case, so "d" and "D" name the same drive. Without the key the letter stays
      // 0.
      v.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
    }
    r.require("guid");
    r.get("guid", v.guid);
    r.require("disks");
    YAML::Node disks = r.take("disks");
    // The order is kept because it is the extent order of the volume.
    for (const auto& d : disks) {
      const std::string id = d.as<std::string>();
      if (!ids.count(id)) refuse(d, what + ": no disk or controller '" + id + "'");
      v.disks.push_back(id);
    }
    r.finish();
    out.push_back(v);
  }
  return out;
}

// Fills `config` section by section. The caller passes a scratch record, so a refusal halfway may
// leave it partly filled.
void parse_sections(const YAML::Node& root, MachineConfig& config) {
  if (!root.IsMap()) refuse(root, "the machine file is a map of sections");
  // Sections of other parts of the machine: only the keys read here are checked.
  const YAML::Node system = root["system"];
  if (system) {
    if (auto n = system["cpu_brand"]) config.system.cpu_brand = n.as<std::string>();
    if (auto n = system["windows_build"]) config.system.windows_build = n.as<std::uint32_t>();
    if (auto n = system["windows_revision"]) config.system.windows_revision = n.as<std::uint32_t>();
  }
  // The section is tested before its key is looked up, and gpu_pci stays empty if either is
  // absent.
  if (const YAML::Node gpu = root["gpu"]; gpu && gpu["pci"]) {
    auto loc = PciLocation::parse(gpu["pci"].as<std::string>());
    if (!loc) refuse(gpu["pci"], "gpu.pci: not a PCI location 'dddd:bb:dd.f'");
    config.gpu_pci = loc;
  }
  MapReader pci(root["pci"], "pci");
  pci.get("cpu_die", config.cpu_die);
  if (config.cpu_die != "xcc" && config.cpu_die != "mcc" && config.cpu_die != "none")
    refuse(root["pci"], "pci.cpu_die is xcc, mcc or none");
  pci.finish();
  MapReader driver(root["storage_driver"], "storage_driver");
  driver.get("present", config.storage_driver);
  driver.finish();
  config.controllers = read_nvme(root["nvme"]);
  config.disks = read_disks(root["disks"]);
  std::set<std::string> ids;
  // Controllers and disks share one set of ids, because a volume names its disks by id alone.
  // Controllers are claimed first, so a clash between the two kinds is reported at the disk.
  auto claim = [&](const std::string& id, const YAML::Node& at) {
    if (!ids.insert(id).second) refuse(at, "id '" + id + "' is used twice");
  };
  for (std::size_t i = 0; i < config.controllers.size(); ++i)
    claim(config.controllers[i].id, root["nvme"]["controllers"][i]);
  for (std::size_t i = 0; i < config.disks.size(); ++i) claim(config.disks[i].id, root["disks"][i]);
  config.volumes = read_volumes(root["volumes"], ids);
}

}  // namespace

// Inbox leaves the switch for the final return, which gives the function a result for every value.
std::string_view owner_name(ControllerOwner owner) {
  switch (owner) {
    case ControllerOwner::Dravo: return "dravo";
    case ControllerOwner::Other: return "other";
    case ControllerOwner::Inbox: break;
  }
  return "inbox";
}

// Compares against owner_name, so the spellings live in one place. A new owner has to be added to
// this list as well as to that switch.
std::optional<ControllerOwner> owner_from_name(std::string_view name) {
  for (ControllerOwner owner : {ControllerOwner::Inbox, ControllerOwner::Dravo, ControllerOwner::Other})
    if (owner_name(owner) == name) return owner;
  return std::nullopt;
}

std::optional<DesignatorConfig> designator_from_wwid(std::string_view wwid) {
  DesignatorConfig d;
  // substr stops at the end of a shorter text, so a three-letter "naa" is no prefix and falls
  // through to the name string case.
  const std::string_view prefix = wwid.substr(0, 4);
  if (prefix == "naa." || prefix == "eui.") {
    // "naa.5000" gives the two bytes 50 00. Nothing after the dot, or an odd number of digits,
    // gives no designator.
    auto bytes = parse_hex(wwid.substr(4));
    if (!bytes) return std::nullopt;
    d.type = prefix == "naa." ? plat::StorageIdTypeFCPHName : plat::StorageIdTypeEUI64;
    d.code_set = plat::StorageIdCodeSetBinary;
    d.bytes = *bytes;
  } else if (prefix == "t10.") {
    d.type = plat::StorageIdTypeVendorId;
    d.code_set = plat::StorageIdCodeSetAscii;
    d.bytes = std::string(wwid.substr(4));
  } else if (!wwid.empty()) {
    // Without a known prefix the whole text is the name, "iqn." or "nqn." included.
    d.type = plat::StorageIdTypeScsiNameString;
    d.code_set = plat::StorageIdCodeSetAscii;
    d.bytes = std::string(wwid);
  } else {
    return std::nullopt;
  }
  return d;
}

int parse_machine_config(const YAML::Node& root, std::string_view source, MachineConfig* out,
                         std::string* error) {
  // Filled on the side and moved out only after success, so a refused file leaves *out untouched.
  MachineConfig config;
  try {
    parse_sections(root, config);
  } catch (const ConfigError& e) {
    *error = where(source, e.mark) + ": " + e.message;
    // Covers the refusals raised by the readers here; the next handler covers what yaml-cpp itself
    // throws, such as a failed conversion.
    return -EINVAL;
  } catch (const YAML::Exception& e) {
    *error = where(source, e.mark) + ": " + e.msg;
    return -EINVAL;
  }
  *out = std::move(config);
  return 0;
}

}  // namespace sim
