// The driver's commands on the NVMe controllers it holds: the query that gives
// a controller its PD slot, deallocation, reset and disable, doorbell
// forwarding, force-kernel-memory, internal I/O, the security protocol and the
// DG id a replaced drive records.
#include <algorithm>

#include "platform/annotated_mutex.h"
#include "platform/sim/driver/command_codes.h"
#include "platform/sim/driver/driver_records.h"
#include "platform/sim/driver/little_endian.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/machine/machine.h"

namespace sim {
namespace {

using namespace driver;
using plat::DWORD;

// The metadata area of a drive lies behind the capacity the driver reports.
constexpr std::uint64_t kMetadataReserve = 64ull << 20;

// A drive no larger than the reserve has no data area, and the test keeps the unsigned subtraction
// from wrapping. A 1 GiB drive gives 960 MiB.
std::uint64_t data_bytes(const NvmeControllerConfig& c) {
  return c.size > kMetadataReserve ? c.size - kMetadataReserve : 0;
}

// The largest power of two of the controller's queue entries, as log2.
std::uint16_t queue_len_of(const NvmeControllerConfig& c) {
  return static_cast<std::uint16_t>(nvme::log2_of(c.queue_entries));
}

// A knob that is set wins over the controller's own value. nvme_query and nvme_reset both go
// through here, so a reset works from the same figures that the query reports.
NvmeInfoReply facts_of(const NvmeController& c, std::uint32_t slot, const ControllerFacts& knob) {
  const NvmeControllerConfig& cfg = c.config();
  NvmeInfoReply r;
  r.bar0 = c.bar0();
  // Counted in 512-byte sectors whatever the drive's block size is.
  r.capacity_sectors = knob.capacity_sectors.value_or(data_bytes(cfg) / 512);
  r.pd_slot = knob.pd_slot.value_or(slot);
  // The controller's last queue is the driver's own.
  r.io_queues = knob.io_queues.value_or(static_cast<std::int32_t>(cfg.io_queues) - 1);
  r.doorbell_stride = static_cast<std::uint16_t>(cfg.doorbell_stride);
  r.force_dblfwd = knob.force_dblfwd.value_or(0);
  r.queue_len = knob.queue_len.value_or(queue_len_of(cfg));
  r.mdts_pages = knob.mdts_pages.value_or(static_cast<std::uint16_t>(cfg.mdts_pages));
  r.lba_shift = knob.lba_shift.value_or(static_cast<std::uint16_t>(cfg.lba_shift));
  r.mpsmin = knob.mpsmin.value_or(0);
  r.nqn = c.nqn();
  r.model = cfg.model;
  r.serial = cfg.serial;
  r.timeout_ms = cfg.timeout_ms;
  r.io_param = 1;
  return r;
}

}  // namespace

// The result is null for a slot out of range or of another kind, so callers need no range check of
// their own. The shared pointer keeps the host usable after the lock is released, even if the slot
// changes.
std::shared_ptr<NvmeHost> StorageDriver::nvme_host(std::uint32_t slot) const {
  AnnotatedLock lock(mutex_);
  if (slot >= kPdSlots || slots_[slot].kind != PdSlot::Kind::Nvme) return nullptr;
  return slots_[slot].host;
}

IoResult StorageDriver::nvme_query(const DriverFrame& f, const IoctlRequest& r) {
  std::string nqn;
  if (const DWORD e = decode_nvme_query(f.payload, f.payload_length, &nqn)) return {e, 0};
  if (!r.out || r.out_size < kPciNvmeInfoSize) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
  const auto machine = machine_.lock();
  const auto controller = machine ? machine->controller_by_nqn(nqn) : nullptr;
  if (!controller) return {plat::ERROR_FILE_NOT_FOUND, 0};
  if (const DWORD e = ensure_memory()) return {e, 0};
  // Asked before a slot is claimed, so a drive that is not ready takes none.
  if (knobs_.not_ready(nqn)) return {plat::ERROR_NOT_READY, 0};
  int slot = -1;
  {
    AnnotatedLock lock(mutex_);
    // A controller that the machine has but the driver does not hold gives the same error as an
    // unknown name.
    if (!held_controllers_.count(controller->config().id)) return {plat::ERROR_FILE_NOT_FOUND, 0};
    // A repeated query finds the slot it got the first time. Search and claim happen under one
    // lock, so two queries for the same name can't take two slots.
    for (int i = 0; i < kPdSlots && slot < 0; ++i)
      if (slots_[i].kind == PdSlot::Kind::Nvme && slots_[i].nqn == nqn) slot = i;
    if (slot < 0) {
      slot = claim_slot(PdSlot::Kind::Nvme);
      if (slot < 0) return {plat::ERROR_NO_MORE_ITEMS, 0};
      slots_[slot].nqn = nqn;
      slots_[slot].controller_id = controller->config().id;
      // The host is made once, with the slot, and later commands on this slot share it.
      slots_[slot].host = std::make_shared<NvmeHost>(controller, *pages_);
    }
  }
  encode_nvme_info(facts_of(*controller, static_cast<std::uint32_t>(slot), knobs_.facts(nqn)),
                   static_cast<std::uint8_t*>(r.out));
  return {plat::ERROR_SUCCESS, kPciNvmeInfoSize};
}

IoResult StorageDriver::nvme_dealloc(const DriverFrame& f) {
  std::uint32_t slot = 0;
  if (const DWORD e = decode_u32(f.payload, f.payload_length, &slot)) return {e, 0};
  const auto host = nvme_host(slot);
  if (!host) return {plat::ERROR_INVALID_PARAMETER, 0};
  // deallocate takes blocks, not bytes: a data area of 960 MiB with an lba_shift of 12 is 245760
  // blocks.
  const NvmeControllerConfig& cfg = host->controller().config();
  // The data area only: the metadata area behind it keeps the drive's configuration copy.
  return {host->deallocate(data_bytes(cfg) >> cfg.lba_shift), 0};
}

IoResult StorageDriver::nvme_reset(const DriverFrame& f) {
  std::uint32_t dg_id = 0, slot = 0;
  if (const DWORD e = decode_u32_pair(f.payload, f.payload_length, &dg_id, &slot)) return {e, 0};
  const auto host = nvme_host(slot);
  if (!host) return {plat::ERROR_INVALID_PARAMETER, 0};
  const NvmeController& c = host->controller();
  // The reported queue count can be negative (a controller with no I/O queues gives -1) or set by
  // a knob, so it is clamped to at least 0. The upper limit own_qid() - 1 keeps these queues below
  // the driver's own id.
  const NvmeInfoReply facts = facts_of(c, slot, knobs_.facts(c.nqn()));
  // Queues 1..n on the slot's rings, as many as reported (and the controller
  // has), each min(2^queue length, 512, the controller's limit) entries.
  const int count = std::clamp(facts.io_queues, 0, std::min<int>(kPdQueues, host->own_qid() - 1));
  // The exponent is cut to 15 before the shift, so a large knob value can't shift past the width
  // of the type. A queue_len of 10 gives 1024, which is cut to 512, or to 256 on a controller with
  // that limit.
  const std::uint32_t depth = std::min<std::uint32_t>(
      {1u << std::min<std::uint16_t>(facts.queue_len, 15), 512u, c.config().queue_entries});
  std::vector<NvmeHost::QueueRings> rings;
  // Ids start at 1 because queue 0 is the admin queue. The order matters: NvmeHost::enable gives
  // entry i of this list the id i + 1.
  for (int q = 1; q <= count; ++q)
    rings.push_back({dma_.pd_sq(static_cast<int>(slot), q), dma_.pd_cq(static_cast<int>(slot), q)});
  const DWORD error = host->reset(rings, depth);
  {
    AnnotatedLock lock(mutex_);
    // The reset ran without mutex_, so the slot may hold another host by now; the group id is
    // recorded only if it is still the same one.
    if (slots_[slot].host == host) slots_[slot].dg_id = static_cast<std::int32_t>(dg_id);
  }
  events_.raise(error == plat::ERROR_SUCCESS ? kDriveReset : kDriveError, c.nqn());
  return {error, 0};
}

IoResult StorageDriver::nvme_disable(const DriverFrame& f) {
  std::uint32_t slot = 0;
  if (const DWORD e = decode_u32(f.payload, f.payload_length, &slot)) return {e, 0};
  const auto host = nvme_host(slot);
  if (!host) return {plat::ERROR_INVALID_PARAMETER, 0};
  return {host->disable(), 0};
}

IoResult StorageDriver::dblfw_setup(const DriverFrame& f) {
  DblfwSetupRecord record;
  if (const DWORD e = decode_dblfw_setup(f.payload, f.payload_length, &record)) return {e, 0};
  const auto host = nvme_host(record.pd_slot);
  // The host comes first in this test: a null host also covers a slot number out of range, which
  // would otherwise index the slot table below.
  if (!host || record.dg_id >= kDgSlots || record.queues == 0 || record.queues > kPdQueues)
    return {plat::ERROR_INVALID_PARAMETER, 0};
  const int slot = static_cast<int>(record.pd_slot);
  const std::uint8_t* page = dma_.host(dma_.pd_page(slot), kPageSize);
  NvmeController& c = host->controller();
  forwarder_.start(slot, page, c.registers(), c.config().doorbell_stride, static_cast<int>(record.queues));
  // The lock covers only the slot's group id; forwarding has been started before it is taken.
  AnnotatedLock lock(mutex_);
  slots_[record.pd_slot].dg_id = static_cast<std::int32_t>(record.dg_id);
  return {plat::ERROR_SUCCESS, 0};
}

IoResult StorageDriver::dblfw_clear(const DriverFrame& f) {
  std::uint32_t slot = 0;
  if (const DWORD e = decode_u32(f.payload, f.payload_length, &slot)) return {e, 0};
  // The lookup serves only to check the slot number before it goes to the forwarder.
  if (!nvme_host(slot)) return {plat::ERROR_INVALID_PARAMETER, 0};
  forwarder_.stop(static_cast<int>(slot));
  return {plat::ERROR_SUCCESS, 0};
}

IoResult StorageDriver::forcekmem_set(const DriverFrame& f) {
  std::string nqn;
  if (const DWORD e = decode_forcekmem(f.payload, f.payload_length, &nqn)) return {e, 0};
  if (nqn.empty()) return {plat::ERROR_INVALID_PARAMETER, 0};
  AnnotatedLock lock(mutex_);
  // The name is only recorded, without a check that such a controller exists or is held.
  forcekmem_.insert(nqn);
  return {plat::ERROR_SUCCESS, 0};
}

IoResult StorageDriver::internal_io(const DriverFrame& f, const IoctlRequest& r) {
  InternalIoRecord io;
  if (const DWORD e = decode_internal_io(f.payload, f.payload_length, &io)) return {e, 0};
  const auto host = nvme_host(io.pd_slot);
  if (!host) return {plat::ERROR_INVALID_PARAMETER, 0};
  // This must come before the switch, because the bytes a write replaces can be read only while
  // they are still on the drive.
  record_drive_io(io.pd_slot, *host, io);
  DWORD error;
  switch (io.type) {
    case InternalIoRecord::kRead:
      // Only a read needs a reply buffer; a write takes its bytes from the record and a flush has
      // none.
      if (!r.out || r.out_size < io.length) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
      error = host->read(io.offset, r.out, io.length);
      break;
    case InternalIoRecord::kWrite: error = host->write(io.offset, io.data, io.length); break;
    case InternalIoRecord::kFlush: error = host->flush(); break;
    default: return {plat::ERROR_INVALID_PARAMETER, 0};
  }
  // Only device and checksum errors raise the drive event. Other errors, such as a misaligned
  // offset or a controller that is gone, are just returned.
  if (error == plat::ERROR_IO_DEVICE || error == plat::ERROR_CRC)
    events_.raise(kDriveError, host->controller().nqn());
  // A byte count is reported for a successful read only.
  const bool read = io.type == InternalIoRecord::kRead && error == plat::ERROR_SUCCESS;
  return {error, read ? static_cast<plat::DWORD>(io.length) : 0};
}

// A drive's internal I/O are sent one after another, so reading what a write
// overwrites just before it runs gives the drive's bytes after the I/O before.
void StorageDriver::record_drive_io(std::uint32_t slot, NvmeHost& host, const InternalIoRecord& io) {
  std::string controller_id;
  {
    AnnotatedLock lock(mutex_);
    if (!recording_io_) return;
    // The log is kept by controller id, not by slot. The id is copied here so that the drive can
    // be read below without holding mutex_.
    controller_id = slots_[slot].controller_id;
  }
  DriveIo kept{io.type, io.offset, {}, {}};
  if (io.type == InternalIoRecord::kWrite) {
    kept.old_bytes.resize(io.length);
    // A failed read does not stop the write: the entry is kept with empty old bytes.
    if (host.read(io.offset, kept.old_bytes.data(), io.length) != plat::ERROR_SUCCESS)
      kept.old_bytes.clear();
    kept.new_bytes.assign(reinterpret_cast<const char*>(io.data), io.length);
  }
  AnnotatedLock lock(mutex_);
  drive_io_[controller_id].push_back(std::move(kept));
}

IoResult StorageDriver::security(const DriverFrame& f, const IoctlRequest& r, bool send) {
  SecurityRecord record;
  const DWORD decoded = send ? decode_security_send(f.payload, f.payload_length, &record)
                             : decode_security_receive(f.payload, f.payload_length, &record);
  if (decoded) return {decoded, 0};
  // The record's instance is used as a PD slot number.
  const auto host = nvme_host(record.instance);
  if (!host) return {plat::ERROR_INVALID_PARAMETER, 0};
  if (send) return {host->security_send(record.protocol, record.comid, record.data, record.length), 0};
  // The receive length is the reply buffer's.
  if (!r.out) return {plat::ERROR_INSUFFICIENT_BUFFER, 0};
  const DWORD error = host->security_receive(record.protocol, record.comid, r.out, r.out_size);
  // On success the whole buffer size is reported, since that was the length asked of the drive.
  return {error, error == plat::ERROR_SUCCESS ? r.out_size : 0};
}

IoResult StorageDriver::pd_dgid_set(const DriverFrame& f) {
  PdDgidRecord record;
  if (const DWORD e = decode_pd_dgid(f.payload, f.payload_length, &record)) return {e, 0};
  AnnotatedLock lock(mutex_);
  // The drive is found by name, and nvme_query gives a name one slot, so the first match is
  // enough. Only the driver's slot entry changes; nothing is sent to the drive.
  for (PdSlot& slot : slots_) {
    if (slot.kind != PdSlot::Kind::Nvme || slot.nqn != record.identity) continue;
    slot.dg_id = static_cast<std::int32_t>(record.dg_id);
    return {plat::ERROR_SUCCESS, 0};
  }
  return {plat::ERROR_FILE_NOT_FOUND, 0};
}

}  // namespace sim
