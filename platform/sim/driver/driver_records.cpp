/*
 * Translates between the driver's byte records and its structs, reading and writing integers
 * through the little-endian helpers at fixed offsets instead of overlaying structs on the bytes. A
 * decoder checks the payload length before it reads a field, which is what keeps the fixed offsets
 * inside the payload. Fields are stored as they are read, so after a refusal the output may be
 * partly filled and must not be used. Internal I/O writes and security sends point into the
 * payload instead of copying their data, so the request buffer must outlive those records.
 */
#include "platform/sim/driver/driver_records.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/driver/little_endian.h"

namespace sim::driver {
namespace {

using plat::DWORD;
constexpr DWORD kBad = plat::ERROR_INVALID_PARAMETER;

// The NUL-terminated text of a field; false when the field holds no terminator.
bool terminated_text(const std::uint8_t* field, std::size_t size, std::string* out) {
  // The search stops at the field's end, so a missing terminator never leads into the next field.
  // The terminator itself is not part of the text.
  const auto* end = std::find(field, field + size, std::uint8_t{0});
  if (end == field + size) return false;
  out->assign(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
  return true;
}

// A text field that need not hold a terminator (a text of the field's full size).
std::string bounded_text(const std::uint8_t* field, std::size_t size) {
  const auto* end = std::find(field, field + size, std::uint8_t{0});
  return std::string(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

std::string unpadded_text(const std::uint8_t* field, std::size_t size) {
  // The text is cut at the first NUL before trailing spaces go, so padding of either kind is
  // removed; spaces inside or in front stay.
  std::string text = bounded_text(field, size);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void put_text(std::uint8_t* field, std::size_t size, const std::string& text, char pad) {
  // The padding goes in first and the text over it, cut at the field's size. A text that fills the
  // field leaves neither padding nor a terminator.
  std::memset(field, pad, size);
  std::memcpy(field, text.data(), std::min(text.size(), size));
}

MemberEntry member(std::uint32_t word) {
  // The high half is the slot and the low half the state: 0x00050002 gives slot 5, state 2.
  return {static_cast<std::uint16_t>(word >> 16), static_cast<std::uint16_t>(word & 0xFFFF)};
}

}  // namespace

DWORD decode_u32(const std::uint8_t* payload, std::uint32_t length, std::uint32_t* out) {
  if (length != 4) return kBad;
  *out = le::u32(payload);
  return plat::ERROR_SUCCESS;
}

DWORD decode_u32_pair(const std::uint8_t* payload, std::uint32_t length, std::uint32_t* first,
                      std::uint32_t* second) {
  if (length != 8) return kBad;
  *first = le::u32(payload);
  *second = le::u32(payload + 4);
  return plat::ERROR_SUCCESS;
}

DWORD decode_u64(const std::uint8_t* payload, std::uint32_t length, std::uint64_t* out) {
  if (length != 8) return kBad;
  *out = le::u64(payload);
  return plat::ERROR_SUCCESS;
}

DWORD decode_mem_map(const std::uint8_t* payload, std::uint32_t length, MemMapRecord* out) {
  if (length != 24) return kBad;
  out->phys = le::u64(payload);
  out->vaddr = le::u64(payload + 8);
  out->length = le::u64(payload + 16);
  return plat::ERROR_SUCCESS;
}

DWORD decode_nvme_query(const std::uint8_t* payload, std::uint32_t length, std::string* nqn) {
  if (length != kPciNvmeInfoSize) return kBad;
  // The field covers bytes 76 to 298, so the longest NQN accepted here has 222 characters and its
  // terminator.
  return terminated_text(payload + 76, 223, nqn) ? plat::ERROR_SUCCESS : kBad;
}

DWORD decode_blk_create(const std::uint8_t* payload, std::uint32_t length, std::u16string* pdo_name,
                        std::uint32_t* queues) {
  if (length != kBlkCreateSize) return kBad;
  *queues = le::u32(payload + 4);
  pdo_name->clear();
  // The name field holds 256 UTF-16 units, and 264 + 2 * 256 = 776 is the record's end. A name
  // without a zero unit runs out of the loop and is refused.
  for (std::uint32_t i = 0; i < 256; ++i) {
    const char16_t c = le::u16(payload + 264 + 2 * i);
    if (c == 0) return plat::ERROR_SUCCESS;
    pdo_name->push_back(c);
  }
  return kBad;
}

DWORD decode_dg_create(const std::uint8_t* payload, std::uint32_t length, DgCreateRecord* out) {
  if (length != 160) return kBad;
  out->dg_id = le::u32(payload);
  out->size_blocks = le::u64(payload + 8);
  out->parity_count = payload[16];
  out->member_count = payload[17];
  out->state_code = le::u32(payload + 20);
  out->raid_mode = le::u32(payload + 24);
  // Must come before the loop: the count is a byte and could say 255, while the table has 32
  // entries. The last of them starts at 28 + 4 * 31 = 152, inside the 160 bytes.
  if (out->member_count > kMemberSlots) return kBad;
  // A record used for an earlier decode would otherwise keep its old members in front of the new
  // ones.
  out->members.clear();
  for (std::uint32_t i = 0; i < out->member_count; ++i)
    out->members.push_back(member(le::u32(payload + 28 + 4 * i)));
  return plat::ERROR_SUCCESS;
}

DWORD decode_dg_resume(const std::uint8_t* payload, std::uint32_t length, DgResumeRecord* out) {
  if (length != 140) return kBad;
  out->dg_id = le::u32(payload);
  out->state_code = le::u32(payload + 4);
  out->read_only = le::u32(payload + 8) != 0;
  // This record has no member count, so all 32 slots are decoded; the last word ends at 12 + 4 *
  // 32 = 140, the record's size.
  for (std::uint32_t i = 0; i < kMemberSlots; ++i) out->members[i] = member(le::u32(payload + 12 + 4 * i));
  return plat::ERROR_SUCCESS;
}

DWORD decode_vd_create(const std::uint8_t* payload, std::uint32_t length, VdCreateRecord* out) {
  if (length != kVdCreateSize) return kBad;
  out->offset_blocks = le::u64(payload);
  out->size_blocks = le::u64(payload + 8);
  out->dg_id = le::u32(payload + 16);
  out->vd_id = le::u32(payload + 20);
  out->dg_ready = le::u32(payload + 24) != 0;
  out->transfer_limit = le::u32(payload + 28);
  out->data_drives_minus_one = le::u32(payload + 32);
  // The NQN needs its terminator, while the three padded texts that follow may fill their fields
  // completely. The fields adjoin: 68 + 223 = 291, 291 + 40 = 331, 331 + 20 = 351.
  if (!terminated_text(payload + 68, 223, &out->nqn)) return kBad;
  out->model = unpadded_text(payload + 291, 40);
  out->serial = unpadded_text(payload + 331, 20);
  out->firmware = unpadded_text(payload + 351, 8);
  std::memcpy(out->nguid.data(), payload + 359, 16);
  std::memcpy(out->eui64.data(), payload + 375, 8);
  out->transfer_shift = payload[383];
  out->redundant = payload[384] != 0;
  out->no_forcekmem = payload[386] != 0;
  return plat::ERROR_SUCCESS;
}

DWORD decode_dblfw_setup(const std::uint8_t* payload, std::uint32_t length, DblfwSetupRecord* out) {
  if (length != 12) return kBad;
  out->pd_slot = le::u32(payload);
  out->queues = le::u32(payload + 4);
  out->dg_id = le::u32(payload + 8);
  return plat::ERROR_SUCCESS;
}

DWORD decode_internal_io(const std::uint8_t* payload, std::uint32_t length, InternalIoRecord* out) {
  // Also keeps the subtraction below from wrapping when the payload is shorter than the header.
  if (length < kInternalIoHeaderSize) return kBad;
  out->pd_id = le::u32(payload);
  out->pd_slot = le::u32(payload + 4);
  out->type = le::u32(payload + 8);
  out->buffer = le::u64(payload + 16);
  out->offset = le::u64(payload + 24);
  out->length = le::u64(payload + 32);
  // A write carries exactly its data; a read and a flush the header alone.
  const std::uint64_t data = length - kInternalIoHeaderSize;
  // A payload of 552 bytes carries 512 bytes of data, so a write must state 512. A read states how
  // much it wants, but brings no data, so its payload must be exactly 40 bytes.
  if (data != (out->type == InternalIoRecord::kWrite ? out->length : 0)) return kBad;
  out->data = payload + kInternalIoHeaderSize;
  return plat::ERROR_SUCCESS;
}

DWORD decode_pd_dgid(const std::uint8_t* payload, std::uint32_t length, PdDgidRecord* out) {
  // The length is tested first, so the text search runs only over a payload known to hold the
  // 224-byte field.
  if (length != 228 || !terminated_text(payload, 224, &out->identity)) return kBad;
  out->dg_id = le::u32(payload + 224);
  return plat::ERROR_SUCCESS;
}

DWORD decode_forcekmem(const std::uint8_t* payload, std::uint32_t length, std::string* nqn) {
  if (length != 223) return kBad;
  *nqn = bounded_text(payload, 223);
  return plat::ERROR_SUCCESS;
}

DWORD decode_pci_config(const std::uint8_t* payload, std::uint32_t length, PciConfigRecord* out) {
  if (length != 24) return kBad;
  out->location = le::u64(payload);
  out->offset = le::u32(payload + 8);
  out->value = le::u32(payload + 12);
  out->width = le::u64(payload + 16);
  return plat::ERROR_SUCCESS;
}

namespace {

// The 12 bytes that sends and receives share; both callers have checked for at least 16 bytes
// before calling.
void decode_security_head(const std::uint8_t* payload, SecurityRecord* out) {
  out->instance = le::u32(payload);
  out->protocol = payload[4];
  out->comid = le::u16(payload + 6);
  out->length = le::u32(payload + 8);
}

}  // namespace

DWORD decode_security_send(const std::uint8_t* payload, std::uint32_t length, SecurityRecord* out) {
  if (length < 16) return kBad;
  decode_security_head(payload, out);
  // The sum is widened to 64 bits because a stated length near 4 GiB would wrap in 32 and could
  // match a short payload. Only after the lengths agree is the trailer read, as the payload's last
  // four bytes: for 512 bytes of data, at 524 of 528.
  if (std::uint64_t{out->length} + 16 != length || le::u32(payload + 12 + out->length) != 0) return kBad;
  out->data = payload + 12;
  return plat::ERROR_SUCCESS;
}

DWORD decode_security_receive(const std::uint8_t* payload, std::uint32_t length, SecurityRecord* out) {
  if (length != 16) return kBad;
  decode_security_head(payload, out);
  // Clears a pointer left from an earlier send, since a receive brings no data.
  out->data = nullptr;
  return plat::ERROR_SUCCESS;
}

void encode_nvme_info(const NvmeInfoReply& r, std::uint8_t* out) {
  // Clearing first zeroes the reserved bytes and supplies the NQN's terminator.
  std::memset(out, 0, kPciNvmeInfoSize);
  le::put64(out, r.bar0);
  le::put64(out + 16, r.capacity_sectors);
  le::put32(out + 24, r.pd_slot);
  le::put32(out + 28, static_cast<std::uint32_t>(r.io_queues));
  le::put16(out + 32, r.doorbell_stride);
  le::put16(out + 34, r.force_dblfwd);
  le::put16(out + 36, r.queue_len);
  le::put16(out + 38, r.mdts_pages);
  le::put16(out + 40, r.lba_shift);
  le::put16(out + 42, r.mpsmin);
  // At most 222 of the field's 223 bytes are copied, so a longer NQN is cut and still ends in a
  // NUL.
  std::memcpy(out + 76, r.nqn.data(), std::min<std::size_t>(r.nqn.size(), 222));
  put_text(out + 299, 40, r.model, ' ');
  put_text(out + 339, 20, r.serial, ' ');
  le::put32(out + 368, r.timeout_ms);
  le::put32(out + 372, r.io_param);
}

void encode_dma_pool(const DmaPoolReply& r, std::uint8_t* out) {
  // Table entries of nodes that are not in the reply stay 0.
  std::memset(out, 0, kDmaPoolRecordSize);
  le::put32(out, static_cast<std::uint32_t>(r.nodes.size()));
  le::put32(out + 4, r.kern_uncovered);
  le::put32(out + 8, r.gpu_uncovered);
  le::put32(out + 12, r.kern_pages);
  le::put32(out + 16, r.gpu_pages);
  for (std::size_t i = 0; i < r.nodes.size() && i < 128; ++i) {
    const DmaPoolNode& n = r.nodes[i];
    // The id list at 36 follows the reply's order, but the four tables are indexed by node id.
    // Each has 128 entries of 8 bytes, and the mask keeps the index inside: node 3's kern_pool
    // goes to 168 + 24 = 192, whatever its place in the list.
    const std::size_t id = n.id & 127u;
    out[36 + i] = n.id;
    le::put64(out + 168 + 8 * id, n.kern_pool);
    le::put64(out + 1192 + 8 * id, n.gpu_pool);
    le::put64(out + 2216 + 8 * id, n.kern_table);
    le::put64(out + 3240 + 8 * id, n.gpu_table);
  }
}

void encode_mem_map(const MemMapRecord& record, std::uint8_t* out) {
  le::put64(out, record.phys);
  le::put64(out + 8, record.vaddr);
  le::put64(out + 16, record.length);
}

}  // namespace sim::driver
