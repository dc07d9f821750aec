/*
 * Takes each driver request from its raw frame to an answer and keeps the tables the command
 * handlers work on. ioctl decodes and logs the frame, applies the failure, delay and hold knobs,
 * then either calls run at once or hands it to deferred_ and answers pending. run applies crashes
 * and counts the use, and execute picks the handler by command code. Apart from requests,
 * controller_changed follows the ownership and presence changes the machine reports. The slot,
 * group, log and use tables are guarded by mutex_, and the state and log getters return copies of
 * them.
 */
#include "platform/sim/driver/storage_driver.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/sim/control/control_commands.h"
#include "platform/sim/driver/command_codes.h"
#include "platform/sim/driver/little_endian.h"
#include "platform/sim/driver/make_storage_driver.h"
#include "platform/sim/driver/vd_disk.h"
#include "platform/sim/machine/machine.h"

namespace sim {
namespace {

using namespace driver;
using plat::DWORD;

constexpr char kDriverVersion[] = "1.0.0.0-sim";
constexpr std::size_t kCommandLog = 1024;
constexpr std::size_t kRecordedPayload = 1024;

// The NUMA nodes that get DMA pools: node 0 and every node a device of the machine sits on.
std::vector<int> numa_nodes(const MachineConfig& config) {
  // The set sorts and removes duplicates, and the clamp bounds odd configured values: devices on
  // nodes 1, 1 and 200 give 0, 1, 127.
  std::set<int> nodes{0};
  for (const auto& c : config.controllers) nodes.insert(std::clamp(c.numa_node, 0, 127));
  for (const auto& d : config.disks) nodes.insert(std::clamp(d.numa_node, 0, 127));
  return {nodes.begin(), nodes.end()};
}

bool held_by_driver(Machine& machine, const std::string& id) {
  return machine.owner(id) == ControllerOwner::Dravo && machine.controller_present(id);
}

}  // namespace

std::shared_ptr<StorageDriver> StorageDriver::create(const std::shared_ptr<Machine>& machine) {
  std::shared_ptr<StorageDriver> driver(new StorageDriver(machine));
  // The observer holds the driver weakly, so its registration with the machine does not keep the
  // driver alive, and a change reported after the driver is gone does nothing.
  std::weak_ptr<StorageDriver> weak = driver;
  machine->set_controller_observer([weak](const ControllerChange& change) {
    if (auto d = weak.lock()) d->controller_changed(change);
  });
  return driver;
}

StorageDriver::StorageDriver(const std::shared_ptr<Machine>& machine)
    : machine_(machine), dma_(DmaMemory::Layout{numa_nodes(machine->config())}, &doorbells_) {
  // Seeds the set with the controllers held from the start, so controller_changed raises events
  // only for later differences.
  for (const auto& c : machine->controllers())
    if (held_by_driver(*machine, c->config().id)) held_controllers_.insert(c->config().id);
}

StorageDriver::~StorageDriver() {
  // Nothing may touch the driver's memory once it is released: the threads
  // that serve and forward doorbells end first, the memory goes last.
  deferred_.stop();
  forwarder_.stop_all();
  emulated_.stop();
}

DWORD StorageDriver::open(DWORD) {
  events_.open();
  serve_control_socket();
  return plat::ERROR_SUCCESS;
}

IoResult StorageDriver::ioctl(const IoctlRequest& request, const std::shared_ptr<PendingIo>& pending) {
  if (request.code != kProcessServiceIrp) return {plat::ERROR_INVALID_FUNCTION, 0};
  DriverFrame frame;
  if (const DWORD e = decode_frame(request.in, request.in_size, &frame)) return {e, 0};
  // Logged before the name lookup and the knobs, so the log also shows unknown commands and those
  // made to fail. A frame that does not decode is not logged.
  record(frame, request);
  const std::string_view name = command_name(frame.command);
  if (name.empty()) return {plat::ERROR_INVALID_FUNCTION, 0};
  if (const DWORD e = knobs_.failures().hit(name)) return {e, 0};
  const std::string drive_call = call_on_drive(name, frame);
  const auto delay = knobs_.delay(name);
  // Holds set by hold_from depend on the arrival number, so this is asked once per request and the
  // answer reused below.
  const bool drive_held = !drive_call.empty() && deferred_.holds_arrival(drive_call);
  if (delay.count() == 0 && !drive_held && !deferred_.holding(name))
    return run(frame, request, name, drive_call);
  // The caller waits for the completion, so its buffers outlive the command.
  deferred_.defer(
      drive_held ? drive_call : std::string(name), DeferredCommands::Clock::now() + delay,
      [this, frame, request, name, drive_call] { return run(frame, request, name, drive_call); },
      pending);
  // The real result comes later through pending, once the deferred call of run has finished.
  return {plat::ERROR_IO_PENDING, 0};
}

// An internal I/O's name on its drive, "IOCTL_PCI_INTERNAL_IO nvme2", for the
// knobs that aim at one drive of several written side by side.
std::string StorageDriver::call_on_drive(std::string_view name, const DriverFrame& frame) const {
  // Gives a name only to an internal I/O that decodes and aims at an NVMe slot. Anything else
  // yields an empty string, which callers take as "no drive call"; a bad payload is not reported
  // from here.
  InternalIoRecord io;
  if (frame.command != kPciInternalIo || decode_internal_io(frame.payload, frame.payload_length, &io) != 0)
    return {};
  AnnotatedLock lock(mutex_);
  if (io.pd_slot >= kPdSlots || slots_[io.pd_slot].kind != PdSlot::Kind::Nvme) return {};
  return std::string(name) + " " + slots_[io.pd_slot].controller_id;
}

// A crash lands where the command would run, held or delayed ones included,
// so a drive held at its first write can be cut at any later one.
IoResult StorageDriver::run(const DriverFrame& frame, const IoctlRequest& request, std::string_view name,
                            const std::string& drive_call) {
  // SIGKILL cannot be caught, so no destructor or flush runs and the process stops as in a real
  // crash. The command has neither been counted nor executed by then.
  if (knobs_.crashes().hit(name) || (!drive_call.empty() && knobs_.crashes().hit(drive_call)))
    ::kill(::getpid(), SIGKILL);
  {
    AnnotatedLock lock(mutex_);
    // Counted before execute, so a command its handler rejects still counts, while one failed by a
    // knob in ioctl never gets here. An internal I/O on a drive counts twice, under its plain name
    // and its drive call.
    ++uses_[std::string(name)];
    if (!drive_call.empty()) ++uses_[drive_call];
  }
  return execute(frame, request);
}

std::uint64_t StorageDriver::uses(std::string_view call) const {
  AnnotatedLock lock(mutex_);
  // The map's transparent comparison lets a string_view be looked up without building a string.
  const auto found = uses_.find(call);
  return found == uses_.end() ? 0 : found->second;
}

void StorageDriver::record(const DriverFrame& frame, const IoctlRequest& request) {
  RecordedCommand c;
  c.code = frame.command;
  c.frame_length = request.in_size;
  // Copies the payload, since the log outlives the request's buffers. Only the first 1024 bytes
  // are kept, but frame_length still gives the full input size.
  c.payload.assign(frame.payload,
                   frame.payload + std::min<std::size_t>(frame.payload_length, kRecordedPayload));
  c.reply_length = request.out_size;
  AnnotatedLock lock(mutex_);
  commands_.push_back(std::move(c));
  // Each call adds one entry, so dropping one from the front is enough to keep the log at its
  // limit.
  if (commands_.size() > kCommandLog) commands_.pop_front();
}

IoResult StorageDriver::execute(const DriverFrame& f, const IoctlRequest& r) {
  switch (f.command) {
    case kDmaPoolGet: return dma_pool_get(r);
    case kMemMap: return mem_map(f, r, true);
    case kMemUnmap: return mem_map(f, r, false);
    case kPreallocMemGet: return prealloc_mem_get(r);
    case kPciNvmeQuery: return nvme_query(f, r);
    case kPciNvmeDealloc: return nvme_dealloc(f);
    case kPciNvmeReset: return nvme_reset(f);
    case kPciNvmeCtrlerDisable: return nvme_disable(f);
    case kIdAlloc: return id_alloc(r);
    case kIdFree: return release_emulated(f, PdSlot::Kind::Test);
    case kBlkCreate: return blk_create(f, r);
    case kBlkDestroy: return release_emulated(f, PdSlot::Kind::Block);
    case kBlkReset: return blk_reset(f);
    case kDgCreate: return dg_create(f);
    case kDgDestroy: return dg_destroy(f);
    case kDgReset: return dg_reset(f);
    case kDgResume: return dg_resume(f);
    case kVdCreate: return vd_create(f, r);
    case kVdDestroy: return vd_destroy(f);
    case kVdResume: return vd_resume(f);
    case kDblfwSetup: return dblfw_setup(f);
    case kDblfwClear: return dblfw_clear(f);
    case kForceKmemSet: return forcekmem_set(f);
    case kPciInternalIo: return internal_io(f, r);
    case kSecSend: return security(f, r, true);
    case kSecRecv: return security(f, r, false);
    case kPdDgidSet: return pd_dgid_set(f);
    case kPciConfigRead: return pci_config(f, r, false);
    case kPciConfigWrite: return pci_config(f, r, true);
    case kCpuNrGet:
    case kDriverVersionGet:
    case kGetTestInfo:
      // These three queries take no arguments, so any payload is refused before the reply is
      // built.
      if (f.payload_length != 0) return {plat::ERROR_INVALID_PARAMETER, 0};
      return small_reply(r, f.command);
    default: return {plat::ERROR_INVALID_FUNCTION, 0};
  }
}

IoResult StorageDriver::small_reply(const IoctlRequest& r, std::uint32_t command) {
  auto* out = static_cast<std::uint8_t*>(r.out);
  switch (command) {
    case kCpuNrGet:
      if (!out || r.out_size < 4) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
      le::put32(out, knobs_.cpu_count());
      return {plat::ERROR_SUCCESS, 4};
    case kDriverVersionGet:
      if (!out || r.out_size < 64) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
      // Clearing first makes the reply a fixed, zero-padded field: the 11 characters of the
      // version are followed by 53 zero bytes.
      std::memset(out, 0, 64);
      std::memcpy(out, kDriverVersion, sizeof kDriverVersion - 1);
      return {plat::ERROR_SUCCESS, 64};
    default:  // kGetTestInfo
      if (!out || r.out_size < 16) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
      // The four counters are loaded one after another, so with I/O running they may reflect
      // slightly different moments.
      le::put32(out, counters_.total_gpu.load());
      le::put32(out + 4, counters_.inflight_gpu.load());
      le::put32(out + 8, counters_.total_cpu.load());
      le::put32(out + 12, counters_.inflight_cpu.load());
      return {plat::ERROR_SUCCESS, 16};
  }
}

DWORD StorageDriver::ensure_memory() {
  if (const DWORD e = dma_.ensure()) return e;
  AnnotatedLock lock(mutex_);
  // Only the first successful call builds the pool. It must not be replaced later, because an
  // NvmeHost keeps a plain reference to the pool it was given.
  if (!pages_) {
    const DmaMemory::PoolPages p = dma_.transfer_pages();
    pages_ = std::make_unique<PagePool>(p.phys, p.host, p.count);
  }
  return plat::ERROR_SUCCESS;
}

int StorageDriver::claim_slot(PdSlot::Kind kind) {
  for (int i = 0; i < kPdSlots; ++i) {
    if (slots_[i].kind != PdSlot::Kind::Free) continue;
    // Resets the whole slot before setting its kind, so nothing from an earlier drive carries
    // over. The caller holds mutex_ from the search to the claim, so two requests cannot get the
    // same slot.
    slots_[i] = PdSlot{};
    slots_[i].kind = kind;
    return i;
  }
  return -1;
}

void StorageDriver::controller_changed(const ControllerChange& change) {
  const auto machine = machine_.lock();
  if (!machine) return;
  const std::string& id = change.id;
  const auto controller = machine->controller(id);
  if (!controller) return;
  // Both conditions matter: a controller that is pulled out while still owned by the driver counts
  // as lost.
  const bool held = change.owner == ControllerOwner::Dravo && change.present;
  std::shared_ptr<NvmeHost> released;
  int forwarded = -1;
  {
    AnnotatedLock lock(mutex_);
    // Reports that do not alter what the driver holds end here, such as a move between two other
    // owners, so no event is raised twice for one change.
    if (held == (held_controllers_.count(id) != 0)) return;
    if (held) {
      held_controllers_.insert(id);
    } else {
      held_controllers_.erase(id);
      // The controller left the driver: its slot goes with it.
      for (int i = 0; i < kPdSlots; ++i) {
        if (slots_[i].kind != PdSlot::Kind::Nvme || slots_[i].controller_id != id) continue;
        // Moved out rather than destroyed here, so that this reference to the host is dropped
        // after mutex_ is released.
        released = std::move(slots_[i].host);
        slots_[i] = PdSlot{};
        forwarded = i;
      }
    }
  }
  // Forwarding for the slot ends before the host reference goes.
  if (forwarded >= 0) forwarder_.stop(forwarded);
  released.reset();
  // Raised last, so whoever reacts to the event already finds the held set and the slot table
  // updated.
  events_.raise(held ? kDriveAdded : kDriveRemoved, controller->nqn());
}

DriverState StorageDriver::state() const {
  DriverState s;
  // One lock spans the slots, groups and drives, so the tables in the snapshot agree with each
  // other.
  AnnotatedLock lock(mutex_);
  s.memory = pages_ != nullptr;
  for (int i = 0; i < kPdSlots; ++i) {
    const PdSlot& slot = slots_[i];
    if (slot.kind == PdSlot::Kind::Free) continue;
    DriverState::Slot out;
    out.slot = i;
    out.dg_id = slot.dg_id;
    switch (slot.kind) {
      case PdSlot::Kind::Nvme: out.kind = "nvme", out.name = slot.nqn; break;
      // Dereferences the disk, so code that claims a Block slot must set disk before it lets go of
      // mutex_.
      case PdSlot::Kind::Block: out.kind = "block", out.name = slot.disk->id(); break;
      default: out.kind = "test", out.name = slot.image; break;
    }
    out.forwarding = forwarder_.forwarding(i);
    s.slots.push_back(std::move(out));
  }
  for (const auto& g : groups_) {
    if (!g) continue;
    s.groups.push_back({g->created.dg_id, g->created.raid_mode, g->state_code, g->created.size_blocks,
                        g->read_only, g->members, g->queues->used()});
    for (const auto& [id, vd] : g->vds) {
      const VdCreateRecord& r = vd->record();
      s.vds.push_back({r.dg_id, r.vd_id, r.nqn, r.offset_blocks, r.size_blocks, vd->ready(),
                       vd_disk_id(r.dg_id, r.vd_id)});
    }
  }
  s.forcekmem = forcekmem_;
  return s;
}

std::vector<RecordedCommand> StorageDriver::commands() const {
  AnnotatedLock lock(mutex_);
  return {commands_.begin(), commands_.end()};
}

void StorageDriver::record_internal_io(bool on) {
  AnnotatedLock lock(mutex_);
  // Turning recording on starts afresh, even if it was already on. Turning it off keeps what was
  // gathered, so it can still be read afterwards.
  if (on) drive_io_.clear();
  recording_io_ = on;
}

std::map<std::string, std::vector<DriveIo>> StorageDriver::recorded_internal_io() const {
  AnnotatedLock lock(mutex_);
  return drive_io_;
}

std::shared_ptr<VirtualDrive> StorageDriver::virtual_drive(std::uint32_t dg_id, std::uint32_t vd_id) const {
  AnnotatedLock lock(mutex_);
  // The bound is tested before the array is indexed, so an out-of-range group id gives null just
  // like an empty slot. The returned shared pointer stays valid even if the drive is removed from
  // its group later.
  if (dg_id >= kDgSlots || !groups_[dg_id]) return nullptr;
  const auto it = groups_[dg_id]->vds.find(vd_id);
  return it == groups_[dg_id]->vds.end() ? nullptr : it->second;
}

std::shared_ptr<StorageDriver> storage_driver() {
  // The cast also gives null if the machine's device object is of another type.
  return std::dynamic_pointer_cast<StorageDriver>(Machine::get().storage_driver());
}

std::shared_ptr<DeviceObject> make_storage_driver(const std::shared_ptr<Machine>& machine) {
  return StorageDriver::create(machine);
}

}  // namespace sim
