/*
 * Builds the simulated machine from its configuration and answers for its controllers, disks,
 * volumes and device tree. What can change, such as owners, presence and disk numbers, lives in a
 * state document shared between processes. A change of owner or presence goes through
 * change_state(), which edits the document, renumbers the disks, appends a record of what differs
 * and then applies it here; follow_shared_changes() applies the records of other writers. Lookups
 * and open_device() read snapshots of the same document. mutex_ guards the lists and maps that
 * belong to this process alone.
 */
#include "platform/sim/machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <strings.h>
#include <unistd.h>

#include "platform/sim/device_events.h"
#include "platform/sim/driver/make_storage_driver.h"
#include "platform/sim/machine/call_steps.h"
#include "platform/sim/machine/devices.h"
#include "platform/sim/machine/power_cut.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_root.h"
#include "platform/win32_storage_ioctl.h"
#include <cerrno>

namespace sim {
namespace {

std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Machine>& current_slot() {
  static std::shared_ptr<Machine> machine;  // guarded by current_mutex()
  return machine;
}

// Each machine of the process writes under a name of its own, so a machine
// built again (tests) takes over what the one before it wrote.
std::string new_writer_name() {
  static std::atomic<unsigned> built{0};
  // For process 4711 the second machine is "4711.2". follow_shared_changes() compares this name to
  // skip the machine's own records, so two machines must not share one.
  return std::to_string(::getpid()) + "." + std::to_string(++built);
}

// The process's current machine follows the shared state for the notification hub.
void follow_with(const std::shared_ptr<Machine>& machine) {
  // A weak pointer, so the follower does not keep a machine alive that reset() has dropped.
  std::weak_ptr<Machine> weak = machine;
  set_change_follower([weak](bool from_now) {
    if (auto m = weak.lock()) m->follow_shared_changes(from_now);
  });
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char* kDriverInterfacePath =
    "\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
const char* kDriverDescription = "Dravo Virtual NVMe Controller";

nlohmann::json& entry(nlohmann::json& doc, const char* group, std::string_view id) {
  // Indexing creates the group and the device object when they are missing, so this is for use
  // inside state updates. Readers use entry_of(), which leaves the document as it is.
  return doc[group][std::string(id)];
}
// The object of one device in the state, or an empty object.
const nlohmann::json& entry_of(const nlohmann::json& doc, const char* group, std::string_view id) {
  // Static, because callers keep the returned reference.
  static const nlohmann::json none = nlohmann::json::object();
  const auto g = doc.find(group);
  if (g == doc.end() || !g->is_object()) return none;
  const auto e = g->find(std::string(id));
  return e != g->end() && e->is_object() ? *e : none;
}
bool flag(const nlohmann::json& doc, const char* group, std::string_view id, const char* key,
          bool fallback) {
  return entry_of(doc, group, id).value(key, fallback);
}

ControllerOwner owner_in(const nlohmann::json& doc, std::string_view controller_id) {
  const nlohmann::json& e = entry_of(doc, "controllers", controller_id);
  // A missing owner and a name that owner_from_name() does not know both count as the inbox
  // driver.
  return owner_from_name(e.value("owner", "inbox")).value_or(ControllerOwner::Inbox);
}

ControllerChange controller_change(const nlohmann::json& doc, const std::string& id) {
  return {id, owner_in(doc, id), flag(doc, "controllers", id, "present", true)};
}

DiskIdentity nvme_disk_identity(const NvmeController& c) {
  DiskIdentity id;
  id.vendor = "NVMe";
  id.product = c.config().model;
  id.revision = c.config().firmware;
  id.serial = c.config().serial;
  id.bus_type = plat::BusTypeNvme;
  id.friendly_name = "NVMe " + c.config().model;
  std::uint8_t ns[4096];
  // Bytes 104 to 119 of the namespace data are the NGUID. It is copied as 16 raw bytes into the
  // first designator and written as hex into the second, whose text is therefore 4 + 32 = 36
  // characters long.
  c.identify(nvme::kCnsNamespace, 1, ns);
  // EUI-64 (the namespace's NGUID) first, then the SCSI name string of the same
  // NGUID, which a reader of the designators prefers.
  DesignatorConfig eui{plat::StorageIdTypeEUI64, plat::StorageIdAssocDevice,
                       plat::StorageIdCodeSetBinary, std::string(reinterpret_cast<char*>(ns + 104), 16)};
  std::string name = "eui.";
  for (int i = 0; i < 16; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", ns[104 + i]);
    name += hex;
  }
  DesignatorConfig scsi_name{plat::StorageIdTypeScsiNameString, plat::StorageIdAssocDevice,
                             plat::StorageIdCodeSetAscii, name};
  id.designators = {eui, scsi_name};
  return id;
}

}  // namespace

// The reference is good for as long as this machine stays the current one. Code that may run
// across a reset() should hold the pointer from current() instead.
Machine& Machine::get() { return *current(); }

std::shared_ptr<Machine> Machine::current() {
  std::lock_guard lock(current_mutex());
  std::shared_ptr<Machine>& slot = current_slot();
  // Built on first use, under the lock, so threads that arrive together get the same machine.
  // Callers have no way to receive an error from here, so a failed build or a bad environment
  // setting ends the process.
  if (!slot) {
    std::string error;
    finish_power_cut(root_dir());  // the power comes back before anything reads a drive
    slot = build(machine_file(), machine_file_source(), root_dir(), &error);
    if (!slot || arm_power_cut_from_environment(root_dir(), &error) < 0 ||
        arm_call_steps_from_environment(&error) < 0) {
      std::fprintf(stderr, "simulated machine: %s\n", error.c_str());
      std::exit(70);
    }
    follow_with(slot);
  }
  return slot;
}

int Machine::reset(std::string_view yaml_text, std::string* error) {
  YAML::Node file;
  try {
    // Parsed before anything is torn down: text that is not valid YAML leaves the running machine
    // in place. The parser counts lines from 0, hence the + 1 in the message.
    file = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    *error = "machine text: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
    return -EINVAL;
  }
  std::lock_guard lock(current_mutex());
  // This wait happens with current_mutex() held, so a follow in progress must not need that mutex
  // to finish.
  set_change_follower(nullptr);  // waits for a follow in progress
  current_slot().reset();  // the old controllers' workers end before the new ones start
  current_slot() = build(file, "machine text", root_dir(), error);
  // The old machine is already gone here. After a failed build the slot is empty, and the next
  // current() builds from the machine file.
  if (!current_slot()) return -EINVAL;
  follow_with(current_slot());
  return 0;
}

std::shared_ptr<Machine> Machine::build(const YAML::Node& file, std::string_view source,
                                        const std::filesystem::path& root, std::string* error) {
  MachineConfig config;
  if (parse_machine_config(file, source, &config, error) < 0) return nullptr;
  std::shared_ptr<Machine> machine(new Machine(std::move(config), root));
  if (machine->build_parts(error) < 0) return nullptr;
  // Comes last because the driver is handed the machine and may look up controllers and state that
  // build_parts() sets up.
  if (machine->config_.storage_driver) machine->attach_storage_driver(make_storage_driver(machine));
  return machine;
}

Machine::Machine(MachineConfig config, const std::filesystem::path& root)
    : config_(std::move(config)), folder_(root / "machine"), state_(folder_), writer_(new_writer_name()) {}

Machine::~Machine() = default;

int Machine::build_parts(std::string* error) {
  for (const NvmeControllerConfig& c : config_.controllers) {
    auto image = c.in_memory ? ImageStore::in_memory(c.size)
                             : ImageStore::open(folder_ / "images" / (c.id + ".img"), c.size);
    if (!image) {
      *error = c.in_memory ? "cannot map the blocks of " + c.id + " in memory"
                           : "cannot create the image of " + c.id + " under " + folder_.string();
      return -EIO;
    }
    // The id is copied into the callbacks, which outlive this loop. They also hold a plain `this`,
    // so they may be called only while the machine exists.
    const std::string id = c.id;
    // The write cache setting is kept in the shared state and not in the controller, so it
    // survives a rebuild and other processes see it. It is on until someone stores a value.
    NvmeController::WriteCacheSetting vwc{
        [this, id] { return flag(*state_.read(), "controllers", id, "write_cache", true); },
        [this, id](bool on) {
          state_.update([&](nlohmann::json& doc) { entry(doc, "controllers", id)["write_cache"] = on; });
        }};
    // The image gets the same getter as the controller, so what the controller reports and how the
    // blocks behave come from one setting.
    image->set_volatile_cache(vwc.get);
    // The three lists run in parallel: controllers_[i] has its names in controller_names_[i] and
    // its disk in nvme_disks_[i]. select_nodes() relies on the first two matching, so add to them
    // together.
    controllers_.push_back(std::make_shared<NvmeController>(c, image, vwc));
    controller_names_.push_back(controller_node_names(c));
    nvme_disks_.push_back(nvme_disk(controllers_.back()));
  }
  for (const DiskConfig& d : config_.disks) {
    auto image = ImageStore::open(folder_ / "images" / (d.id + ".img"), d.size);
    if (!image) {
      *error = "cannot create the image of " + d.id + " under " + folder_.string();
      return -EIO;
    }
    image->set_volatile_cache([this, id = d.id] { return disk_state(id).write_cache; });
    // Any bus other than "sata" is reported as SCSI.
    DiskIdentity id{d.vendor, d.product, d.revision, d.serial,
                    d.bus == "sata" ? plat::BusTypeSata : plat::BusTypeScsi, d.designators,
                    d.friendly_name};
    file_disks_.push_back(std::make_shared<Disk>(d.id, id, image, d.sector_size, d.numa_node));
  }
  // The stored path ends in a backslash; open_device() cuts that last character to get the form
  // without it.
  for (const VolumeConfig& v : config_.volumes) volumes_.push_back({v, "\\\\?\\Volume" + v.guid + "\\"});
  build_pci();
  // Initial owners and presence from the file unless the shared state has them.
  const int rc = state_.update([&](nlohmann::json& doc) {
    for (const NvmeControllerConfig& c : config_.controllers) {
      // An owner already in the document wins over the file, so a controller handed over earlier
      // is not taken back when a process starts.
      nlohmann::json& e = entry(doc, "controllers", c.id);
      if (!e.contains("owner")) e["owner"] = std::string(owner_name(c.owner));
    }
    // Gives disks that are visible for the first time a number, in the same update, so the
    // document is not seen without it.
    renumber(doc);
  });
  if (rc < 0) {
    *error = "cannot write the machine state under " + folder_.string();
    return rc;
  }
  // The models start from the stored presence, which an earlier process may have changed.
  for (const auto& c : controllers_) c->set_present(controller_present(c->config().id));
  AnnotatedLock lock(follow_mutex_);
  // The state just read already includes the effect of the older records. Starting from the last
  // one keeps them from being announced as new arrivals and removals.
  followed_ = SharedChanges::last_seq(*state_.read());
  return 0;
}

// The store pointer points at the image but shares ownership of the controller, so the blocks stay
// valid for as long as the disk does. The disk takes the controller's id; their entries stay apart
// because they sit in different groups of the document.
std::shared_ptr<Disk> Machine::nvme_disk(const std::shared_ptr<NvmeController>& c) {
  // The disk's blocks are the controller's namespace: one image, one set of media errors.
  return std::make_shared<Disk>(c->config().id, nvme_disk_identity(*c),
                                std::shared_ptr<BlockStore>(c, &c->image()), c->block_size(),
                                c->config().numa_node, c);
}

void Machine::build_pci() {
  for (const auto& c : controllers_) {
    const NvmeControllerConfig& cfg = c->config();
    PciFunction& port = pci_.add(cfg.port);
    pci::build_slot_port(port, cfg.slot, cfg.pci.bus, {cfg.npem, cfg.npem_capable, cfg.indicators});
    PciFunction& f = pci_.add(cfg.pci);
    pci::build_endpoint(f, {cfg.vendor_id, cfg.device_id, cfg.subsystem_vendor_id, 0x010802, c->bar0()});
    // Asked for at each use, so a controller that is pulled out vanishes from the PCI view as
    // well. The weak pointer keeps the function from owning the controller, and a controller that
    // is gone counts as absent.
    std::weak_ptr<NvmeController> weak = c;
    f.present = [weak] {
      auto ctrl = weak.lock();
      return ctrl && ctrl->present();
    };
  }
  if (config_.gpu_pci)
    pci::build_endpoint(pci_.add(*config_.gpu_pci), {0x10DE, 0x2204, 0x10DE, 0x030200, 0});
  // "none" leaves the function out. "xcc" stores 0xC0 at offset 0x94, and every other value stores
  // 0x40.
  if (config_.cpu_die != "none") {
    PciFunction& die = pci_.add(PciLocation{0, 0xFF, 0x1E, 3});
    die.set16(0x00, 0x8086);
    die.set16(0x02, 0x2083);
    die.set8(0x94, config_.cpu_die == "xcc" ? 0xC0 : 0x40);
  }
}

std::shared_ptr<NvmeController> Machine::controller(std::string_view id) const {
  for (const auto& c : controllers_)
    if (c->config().id == id) return c;
  return nullptr;
}

std::shared_ptr<NvmeController> Machine::controller_by_nqn(std::string_view nqn) const {
  for (const auto& c : controllers_)
    if (c->nqn() == nqn) return c;
  return nullptr;
}

ControllerOwner Machine::owner(std::string_view controller_id) {
  return owner_in(*state_.read(), controller_id);
}

int Machine::set_owner(std::string_view controller_id, ControllerOwner owner) {
  // Checked first, because writing through entry() would create an object for an id that the
  // machine does not have.
  if (!controller(controller_id)) return -ENOENT;
  return change_state(
      [&](nlohmann::json& doc) {
        entry(doc, "controllers", controller_id)["owner"] = std::string(owner_name(owner));
      },
      {std::string(controller_id)});
}

bool Machine::controller_present(std::string_view controller_id) {
  return flag(*state_.read(), "controllers", controller_id, "present", true);
}

int Machine::set_controller_present(std::string_view controller_id, bool present,
                                    std::optional<ControllerOwner> owner) {
  if (!controller(controller_id)) return -ENOENT;
  // Presence and owner change in one update, so other processes get one record with both and do
  // not see a controller return under its old owner.
  return change_state(
      [&](nlohmann::json& doc) {
        nlohmann::json& e = entry(doc, "controllers", controller_id);
        e["present"] = present;
        if (owner) e["owner"] = std::string(owner_name(*owner));
      },
      {std::string(controller_id)});
}

std::vector<std::shared_ptr<Disk>> Machine::disks() const {
  // The order matters: renumber() walks this list, so on a fresh state the disks of the file get
  // the lowest numbers, then the NVMe disks, then added ones. The first two lists are fixed after
  // the build and need no lock. mutex_ is taken here, so callers must not hold it.
  std::vector<std::shared_ptr<Disk>> all = file_disks_;
  all.insert(all.end(), nvme_disks_.begin(), nvme_disks_.end());
  AnnotatedLock lock(mutex_);
  all.insert(all.end(), added_disks_.begin(), added_disks_.end());
  return all;
}

std::shared_ptr<Disk> Machine::disk(std::string_view id) const {
  for (const auto& d : disks())
    if (d->id() == id) return d;
  return nullptr;
}

// Decides visibility from the given document, so change_state() can compare the same disk before
// and after an edit. An NVMe disk follows its controller's presence and owner, and its own
// "present" entry has no say.
bool Machine::visible_in(const nlohmann::json& doc, const Disk& disk) const {
  if (disk.controller()) {
    const nlohmann::json& e = entry_of(doc, "controllers", disk.controller()->config().id);
    // Under another maker's driver the namespace stays a disk, as under the inbox driver.
    return e.value("present", true) && e.value("owner", "inbox") != "dravo";
  }
  return flag(doc, "disks", disk.id(), "present", true);
}

bool Machine::disk_visible(const Disk& disk) { return visible_in(*state_.read(), disk); }

void Machine::renumber(nlohmann::json& doc) const {
  // Numbers of disks that this machine does not know are collected too, so a disk from another
  // process's configuration keeps its number.
  std::set<std::uint32_t> used;
  if (doc.contains("disks"))
    for (auto& [id, e] : doc["disks"].items())
      if (e.is_object() && e.contains("number")) used.insert(e["number"].get<std::uint32_t>());
  for (const auto& d : disks()) {
    const bool has = entry_of(doc, "disks", d->id()).contains("number");
    const bool visible = visible_in(doc, *d);
    if (visible && !has) {
      // The lowest free number is taken: with 0 and 2 in use, the next disk gets 1. Disks that
      // already have a number keep it.
      std::uint32_t n = 0;
      while (used.count(n)) ++n;
      used.insert(n);
      entry(doc, "disks", d->id())["number"] = n;
    } else if (!visible && has) {
      nlohmann::json& e = entry(doc, "disks", d->id());
      // The number is read before it is erased from the entry. Once given up, it can go to a disk
      // later in this same pass, and a disk that comes back may get another one.
      used.erase(e["number"].get<std::uint32_t>());
      e.erase("number");
    }
  }
}

int Machine::change_state(const std::function<void(nlohmann::json&)>& change,
                          const std::vector<std::string>& controller_ids) {
  // Listed before the change runs, so a disk that the change itself adds is not compared.
  // add_disk() counts on this.
  const auto all = disks();
  ChangeRecord record;
  record.writer = writer_;
  const int rc = state_.update([&](nlohmann::json& doc) {
    // Cleared at the start, so the record describes just the latest run of this function if the
    // update repeats it.
    record.disks.clear();
    record.controllers.clear();
    std::vector<bool> before(all.size());
    // Visibility is compared instead of the edited keys, because one edit can have effects
    // elsewhere: giving a controller to the storage driver hides its disk.
    for (std::size_t i = 0; i < all.size(); ++i) before[i] = visible_in(doc, *all[i]);
    std::vector<ControllerChange> was;
    for (const std::string& id : controller_ids) was.push_back(controller_change(doc, id));
    change(doc);
    renumber(doc);
    for (std::size_t i = 0; i < all.size(); ++i)
      if (const bool now = visible_in(doc, *all[i]); now != before[i])
        record.disks.push_back({all[i]->id(), all[i]->interface_path(), now});
    for (const ControllerChange& c : was)
      if (ControllerChange now = controller_change(doc, c.id); now.owner != c.owner || now.present != c.present)
        record.controllers.push_back(std::move(now));
    // Stored in the same update as the change, so another process that reads the new state finds
    // its record as well. A change without visible effect adds no record.
    if (!record.disks.empty() || !record.controllers.empty()) SharedChanges::append(doc, record);
  });
  if (rc < 0) return rc;
  // Runs after the update has succeeded. The machine handles its own change here, and
  // follow_shared_changes() leaves it out later.
  apply(record);
  return 0;
}

// The controller models first, so a disk that arrives answers; then the
// disks, so a controller that moves to the storage driver loses its disk
// before the driver reports the drive.
void Machine::apply(const ChangeRecord& record) {
  // A record may name controllers that this machine's file does not have; they are passed over.
  for (const ControllerChange& c : record.controllers)
    if (const auto ctrl = controller(c.id)) ctrl->set_present(c.present);
  for (const DiskChange& d : record.disks) {
    // The event is filled from the record alone, so a disk that another process added is announced
    // even though there is no Disk object for it here.
    DeviceEvent event{};
    event.kind = d.visible ? DeviceEvent::Kind::DiskArrival : DeviceEvent::Kind::DiskRemoval;
    event.interface_class = plat::GUID_DEVINTERFACE_DISK;
    event.device_path = d.path;
    post_device_event(std::move(event));
  }
  for (const ControllerChange& c : record.controllers)
    if (controller(c.id)) tell_controller_observer(c);  // not another machine file's controller
}

void Machine::follow_shared_changes(bool from_now) {
  // Held until the last record is applied, so two follows at once cannot announce a record twice
  // or out of order.
  AnnotatedLock lock(follow_mutex_);
  const auto snapshot = state_.read();
  const nlohmann::json& doc = *snapshot;
  // The hub wants changes from this moment on, so the records up to now are skipped without being
  // applied.
  if (from_now) {
    followed_ = SharedChanges::last_seq(doc);
    return;
  }
  for (const ChangeRecord& record : SharedChanges::since(doc, &followed_))
    if (record.writer != writer_) apply(record);
}

DiskState Machine::disk_state(std::string_view disk_id) {
  const auto snapshot = state_.read();
  const nlohmann::json& doc = *snapshot;
  DiskState s;
  // All fields come from one snapshot and so belong together. An id without an entry gives the
  // defaults: present, writable, online, both caches on. For an NVMe disk, `present` is not the
  // answer to whether it can be seen; disk_visible() also looks at its controller.
  const nlohmann::json& e = entry_of(doc, "disks", disk_id);
  s.present = e.value("present", true);
  s.read_only = e.value("read_only", false);
  s.offline = e.value("offline", false);
  s.read_cache = e.value("read_cache", true);
  s.write_cache = e.value("write_cache", true);
  if (e.contains("number")) s.number = e["number"].get<std::uint32_t>();
  return s;
}

int Machine::set_disk_present(std::string_view disk_id, bool present) {
  auto d = disk(disk_id);
  // An NVMe disk comes and goes with its controller, through set_controller_present().
  if (!d || d->controller()) return -ENOENT;
  return change_state([&](nlohmann::json& doc) { entry(doc, "disks", disk_id)["present"] = present; });
}

int Machine::set_disk_attributes(std::string_view disk_id, std::uint64_t mask,
                                 std::uint64_t attributes) {
  // Goes to the state directly, without change_state(): these flags do not affect visibility, so
  // there is nothing to renumber or announce.
  return state_.update([&](nlohmann::json& doc) {
    nlohmann::json& e = entry(doc, "disks", disk_id);
    // The mask says which flags to touch. With just the offline bit in it, read_only keeps its
    // value whatever `attributes` holds.
    if (mask & plat::DISK_ATTRIBUTE_OFFLINE) e["offline"] = (attributes & plat::DISK_ATTRIBUTE_OFFLINE) != 0;
    if (mask & plat::DISK_ATTRIBUTE_READ_ONLY)
      e["read_only"] = (attributes & plat::DISK_ATTRIBUTE_READ_ONLY) != 0;
  });
}

int Machine::set_disk_cache(std::string_view disk_id, bool read_cache, bool write_cache) {
  return state_.update([&](nlohmann::json& doc) {
    nlohmann::json& e = entry(doc, "disks", disk_id);
    e["read_cache"] = read_cache;
    e["write_cache"] = write_cache;
  });
}

int Machine::add_disk(std::shared_ptr<Disk> disk) {
  {
    AnnotatedLock lock(mutex_);
    for (const auto& d : added_disks_)
      if (d->id() == disk->id()) return -EEXIST;
  }
  if (this->disk(disk->id())) return -EEXIST;
  const std::string id = disk->id();
  // Visible from the state change on: the arrival is queued by change_state.
  const int rc = change_state([&](nlohmann::json& doc) {
    // The disk joins the list while it is marked absent, so no one sees it without a number. The
    // second change then finds it in the list, sees it turn visible, numbers it and records its
    // arrival.
    entry(doc, "disks", id)["present"] = false;
    // Released when this function returns, before change_state() calls renumber(), which takes the
    // same mutex through disks().
    AnnotatedLock lock(mutex_);
    added_disks_.push_back(disk);
  });
  if (rc < 0) return rc;
  return change_state([&](nlohmann::json& doc) { entry(doc, "disks", id)["present"] = true; });
}

int Machine::remove_disk(std::string_view disk_id) {
  {
    AnnotatedLock lock(mutex_);
    // Disks from the machine file and NVMe disks cannot be removed this way.
    if (std::none_of(added_disks_.begin(), added_disks_.end(),
                     [&](const auto& d) { return d->id() == disk_id; }))
      return -ENOENT;
  }
  // Marked absent while it is still in the list, so that change_state() notices it going, frees
  // its number and records the removal.
  const int rc =
      change_state([&](nlohmann::json& doc) { entry(doc, "disks", disk_id)["present"] = false; });
  AnnotatedLock lock(mutex_);
  // Done even when the update failed; the caller learns of the failure from the return value.
  std::erase_if(added_disks_, [&](const auto& d) { return d->id() == disk_id; });
  return rc;
}

void Machine::set_interface_active(std::string_view id, bool active) {
  AnnotatedLock lock(mutex_);
  // Erased first in both cases, so an id is in the list at most once however often it is switched
  // off. Ids that are not listed count as active.
  std::erase(inactive_interfaces_, std::string(id));
  if (!active) inactive_interfaces_.emplace_back(id);
}

bool Machine::interface_active(std::string_view id) {
  AnnotatedLock lock(mutex_);
  return std::find(inactive_interfaces_.begin(), inactive_interfaces_.end(), id) ==
         inactive_interfaces_.end();
}

bool Machine::lock_volume(const std::string& guid_path, const void* holder) {
  AnnotatedLock lock(mutex_);
  // emplace leaves an existing entry alone, so the first holder keeps the volume. The same holder
  // may lock again, but locks are not counted and one unlock releases the volume.
  auto [it, inserted] = volume_locks_.emplace(guid_path, holder);
  return inserted || it->second == holder;
}

void Machine::unlock_volume(const std::string& guid_path, const void* holder) {
  AnnotatedLock lock(mutex_);
  auto it = volume_locks_.find(guid_path);
  // An unlock by someone who does not hold the lock changes nothing.
  if (it != volume_locks_.end() && it->second == holder) volume_locks_.erase(it);
}

void Machine::count_dismount(const std::string& guid_path) {
  AnnotatedLock lock(mutex_);
  // The first dismount of a volume creates its counter at 0. dismount_count() searches instead of
  // indexing, so asking does not create one.
  ++dismounts_[guid_path];
}

int Machine::dismount_count(const std::string& guid_path) {
  AnnotatedLock lock(mutex_);
  auto it = dismounts_.find(guid_path);
  return it == dismounts_.end() ? 0 : it->second;
}

std::vector<DeviceNode> Machine::device_tree() {
  // An accepting filter and no early stop give the nodes of all devices that are present.
  return select_nodes([](std::string_view, std::string_view) { return true; }, false);
}

std::optional<DeviceNode> Machine::interface_node(std::string_view path) {
  return first_node([path](std::string_view, std::string_view interface_path) {
    // Nodes without an interface are offered with an empty path, which must not match a search for
    // an empty one.
    return !interface_path.empty() && iequal(interface_path, path);
  });
}

std::optional<DeviceNode> Machine::instance_node(std::string_view instance_id) {
  return first_node([instance_id](std::string_view id, std::string_view) { return iequal(id, instance_id); });
}

std::optional<DeviceNode> Machine::first_node(const NodeFilter& wanted) {
  std::vector<DeviceNode> found = select_nodes(wanted, true);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// Only the nodes asked for are built, and a device's state is read only once
// its names are wanted: a lookup by name on a machine of many drives formats
// one node and reads the state of the controllers before it, for the PDO
// numbers that present ones take.
std::vector<DeviceNode> Machine::select_nodes(const NodeFilter& wanted, bool first_only) {
  // One snapshot serves the whole walk, so the nodes agree with each other even if another process
  // changes the state meanwhile.
  const auto snapshot = state_.read();
  const nlohmann::json& doc = *snapshot;
  std::vector<DeviceNode> tree;
  const auto done = [&] { return first_only && !tree.empty(); };
  // The node depends on the configuration and not on whether a driver is attached; open_device()
  // deals with a driver that is not there yet.
  if (config_.storage_driver && wanted("ROOT\\SCSIADAPTER\\0000", kDriverInterfacePath)) {
    DeviceNode n;
    n.instance_id = "ROOT\\SCSIADAPTER\\0000";
    n.properties = {{plat::DEVPKEY_Device_DeviceDesc, to_utf16(kDriverDescription)},
                    {plat::DEVPKEY_Device_DriverDesc, to_utf16(kDriverDescription)},
                    {plat::DEVPKEY_Device_DriverInfPath, u"oem10.inf"},
                    {plat::DEVPKEY_Device_PDOName, u"\\Device\\00000020"}};
    n.interface_class = plat::GUID_DEVINTERFACE_STORAGEPORT;
    n.interface_path = kDriverInterfacePath;
    n.interface_active = interface_active("storage_driver");
    tree.push_back(std::move(n));
  }
  const auto present = [&](std::size_t i) {
    return flag(doc, "controllers", controllers_[i]->config().id, "present", true);
  };
  std::size_t counted = 0;  // controllers whose presence is in present_before
  int present_before = 0;
  for (std::size_t i = 0; i < controllers_.size() && !done(); ++i) {
    const ControllerNodeNames& names = controller_names_[i];
    const bool port_wanted = wanted(names.port_instance_id, {});
    const bool controller_wanted = wanted(names.instance_id, names.interface_path);
    if (!port_wanted && !controller_wanted) continue;
    // Catches up on the controllers skipped so far, so presence is read just when a number is
    // needed and once per controller.
    for (; counted < i; ++counted) present_before += present(counted);
    if (!present(i)) continue;
    const NvmeControllerConfig& cfg = controllers_[i]->config();
    // Each present controller takes two numbers, one for its port and one for itself. If the
    // second of three controllers is absent, the third has one present before it and gets 0x32 and
    // 0x33.
    const int port_pdo = 0x30 + 2 * present_before, controller_pdo = port_pdo + 1;
    if (port_wanted) tree.push_back(slot_port_node(cfg, names, port_pdo));
    // The port may already have been the one node asked for.
    if (controller_wanted && !done()) {
      DeviceNode node = controller_node(cfg, names, driver_choice(owner_in(doc, cfg.id)), controller_pdo);
      node.interface_active = interface_active(cfg.id);
      tree.push_back(std::move(node));
    }
  }
  for (const auto& d : disks()) {
    if (done()) break;
    // The name filter runs first because it is cheap and turns most disks away in a lookup by
    // name.
    if (!wanted(d->instance_id(), d->interface_path()) || !visible_in(doc, *d)) continue;
    DeviceNode n;
    n.instance_id = d->instance_id();
    char pdo_name[32];
    // Made from the disk's id and not from its place in the list, so it stays the same when other
    // disks come or go. The range is 0x100 to 0x10FF.
    std::snprintf(pdo_name, sizeof pdo_name, "\\Device\\%08X", 0x100 + (stable_hash(d->id()) & 0xFFF));
    n.properties = {{plat::DEVPKEY_Device_DeviceDesc, u"Disk drive"},
                    {plat::DEVPKEY_Device_DriverDesc, u"Disk drive"},
                    {plat::DEVPKEY_Device_DriverInfPath, u"disk.inf"},
                    {plat::DEVPKEY_Device_PDOName, to_utf16(pdo_name)}};
    // Without a friendly name the property is left out, not stored as an empty text.
    if (!d->friendly_name().empty())
      n.properties.emplace_back(plat::DEVPKEY_Device_FriendlyName, to_utf16(d->friendly_name()));
    n.interface_class = plat::GUID_DEVINTERFACE_DISK;
    n.interface_path = d->interface_path();
    n.interface_active = interface_active(d->id());
    tree.push_back(std::move(n));
  }
  return tree;
}

std::shared_ptr<DeviceObject> Machine::open_device(std::string_view path, plat::DWORD access,
                                                   plat::DWORD* error) {
  *error = plat::ERROR_SUCCESS;
  auto machine = shared_from_this();
  // Every device is returned through here, so its own open() can refuse the access asked for. A
  // nonzero code is the refusal and is passed on as the error.
  auto bind = [&](std::shared_ptr<DeviceObject> device) -> std::shared_ptr<DeviceObject> {
    if (const plat::DWORD refused = device->open(access)) {
      *error = refused;
      return nullptr;
    }
    return device;
  };
  constexpr std::string_view kPhysical = "\\\\.\\PhysicalDrive";
  // A path with this prefix is settled here. "\\.\PhysicalDrive3" looks for the disk whose current
  // number is 3; something other than digits after the prefix is reported as not found and not
  // tried as another kind of path.
  if (path.size() > kPhysical.size() && iequal(path.substr(0, kPhysical.size()), kPhysical)) {
    const std::string digits(path.substr(kPhysical.size()));
    if (digits.find_first_not_of("0123456789") == std::string::npos)
      for (const auto& d : disks())
        if (disk_state(d->id()).number == static_cast<std::uint32_t>(std::stoul(digits)))
          return bind(make_disk_device(machine, d));
    *error = plat::ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  for (const Volume& v : volumes_) {
    // A volume opens with or without the backslash at the end of its path, and by letter: D gives
    // "\\.\D:". A volume without a letter has an empty text here, which is not compared.
    const std::string_view bare = std::string_view(v.guid_path).substr(0, v.guid_path.size() - 1);
    const std::string letter = v.config.letter ? std::string("\\\\.\\") + v.config.letter + ":" : "";
    if (iequal(path, bare) || iequal(path, v.guid_path) || (!letter.empty() && iequal(path, letter)))
      return bind(make_volume_device(machine, v));
  }
  // Null with ERROR_SUCCESS tells the caller that this is no device path at all, as opposed to a
  // device that could not be opened.
  if (path.substr(0, 4) != "\\\\?\\" && path.substr(0, 4) != "\\\\.\\") return nullptr;
  // An interface that is switched off still has its node but opens as if it were not there.
  if (const std::optional<DeviceNode> found = interface_node(path); found && found->interface_active) {
    const DeviceNode& n = *found;
    if (n.interface_path == kDriverInterfacePath) {
      std::shared_ptr<DeviceObject> driver;
      {
        AnnotatedLock lock(mutex_);
        // Copied under the lock and opened after it is released, because open() runs the driver's
        // own code, which may call back into the machine.
        driver = storage_driver_;
      }
      return bind(driver ? driver : make_absent_driver_device());
    }
    if (!n.controller_id.empty()) return bind(make_controller_device(machine, controller(n.controller_id)));
    // Compared with the node's path and not the caller's, which may be spelled in another case.
    for (const auto& d : disks())
      if (d->interface_path() == n.interface_path) return bind(make_disk_device(machine, d));
  }
  *error = plat::ERROR_FILE_NOT_FOUND;
  return nullptr;
}

void Machine::attach_storage_driver(std::shared_ptr<DeviceObject> driver) {
  AnnotatedLock lock(mutex_);
  storage_driver_ = std::move(driver);
}

std::shared_ptr<DeviceObject> Machine::storage_driver() const {
  AnnotatedLock lock(mutex_);
  return storage_driver_;
}

void Machine::set_controller_observer(std::function<void(const ControllerChange&)> observer) {
  AnnotatedLock lock(mutex_);
  controller_observer_ = std::move(observer);
}

void Machine::tell_controller_observer(const ControllerChange& change) {
  std::function<void(const ControllerChange&)> observer;
  {
    AnnotatedLock lock(mutex_);
    // Called through a copy with the lock released, so the observer may use the machine. A call
    // already under way can still reach the old observer after set_controller_observer() has
    // returned.
    observer = controller_observer_;
  }
  if (observer) observer(change);
}

std::vector<std::string> Machine::command_log() {
  AnnotatedLock lock(mutex_);
  // Returns a copy, so the caller can go through it while further commands are recorded.
  return command_log_;
}

void Machine::record_command(std::string command_line) {
  AnnotatedLock lock(mutex_);
  command_log_.push_back(std::move(command_line));
}

}  // namespace sim
