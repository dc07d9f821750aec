/*
 * Turns plain function calls into command payloads for the storage driver and its answers into
 * return codes. Nearly all wrappers go through send_logged, directly or by way of the helpers for
 * one-word and two-word payloads, so the failure log and the -5 result come from one place.
 * Commands that take and return data use a single record as both payload and reply, which means
 * the caller's record is overwritten. The number of bytes the driver returned is not passed on, so
 * replies read into locals start from a preset value that remains if nothing is written. Creating
 * a block device is the one path that needs a lookup on the host before sending.
 */
#include "server/hw/driver/driver_ioctls.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "server/hw/driver/driver_commands.h"
#include <cerrno>

using namespace dravo_ioctl;

namespace {

// Sends one command; on refusal logs `failure_text` (one "{}" for the error) and gives -5.
int send_logged(const DravoHandle& driver, std::uint32_t command, const void* payload,
                std::uint32_t payload_length, void* reply, std::uint32_t reply_length,
                const char* failure_text) {
  // Filled by send_driver_request through its last argument and read only on the failure path.
  plat::DWORD error = 0;
  if (send_driver_request(driver.get(), command, payload, payload_length, reply, reply_length,
                          &error))
    return 0;
  // The text arrives as a parameter, so fmt cannot check it at compile time and fmt::runtime is
  // required. Each text passed in must have exactly one placeholder that fits an integer; a second
  // one would make formatting fail at run time.
  spdlog::error(fmt::runtime(failure_text), error);
  return -EIO;
}

// Sends a 4-byte payload and expects no reply. The by-value parameter serves as the buffer, so its
// address is valid for the whole call.
int send_u32(const DravoHandle& driver, std::uint32_t command, std::uint32_t value,
             const char* failure_text) {
  return send_logged(driver, command, &value, sizeof value, nullptr, 0, failure_text);
}

int send_u32_pair(const DravoHandle& driver, std::uint32_t command, std::uint32_t first,
                  std::uint32_t second, const char* failure_text) {
  // The order of the two words is part of the command's layout: the reset commands put the drive
  // group id in bytes 0 to 3 and the PD slot in bytes 4 to 7.
  const std::uint32_t payload[2] = {first, second};
  return send_logged(driver, command, payload, sizeof payload, nullptr, 0, failure_text);
}

// Copies at most sizeof(field) characters; the rest of the field stays 0.
template <std::size_t N>
void copy_text(char (&field)[N], const std::string& text) {
  // Nothing is cleared here, so the caller must hand in a zeroed array; only then are the bytes
  // behind a short text 0.
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

}  // namespace

int ioctl_get_dma_pool(const DravoHandle& driver, DRAVO_DMA_Pool& pool) {
  return send_logged(driver, IOCTL_DMA_POOL_GET, nullptr, 0, &pool, sizeof pool,
                     "Failed to get DMA pool, error = {}");
}

void* ioctl_mem_map(const DravoHandle& driver, std::uint64_t paddr, std::uint64_t length) {
  // One record goes out and comes back: vaddr leaves as 0 and holds the mapped address once the
  // driver has answered. The length must be kept by the caller, since the unmap command needs it
  // again with both addresses.
  MemMapRequest request{paddr, 0, length};
  if (send_logged(driver, IOCTL_MEM_MAP, &request, sizeof request, &request, sizeof request,
                  "Failed to map address, error = {}") != 0)
    return nullptr;
  return reinterpret_cast<void*>(request.vaddr);
}

void ioctl_mem_unmap(const DravoHandle& driver, std::uint64_t paddr, void* vaddr,
                     std::uint64_t length) {
  const MemMapRequest request{paddr, reinterpret_cast<std::uint64_t>(vaddr), length};
  // The result is dropped on purpose of the void signature: a refused unmap shows up only in the
  // log, and callers carry on as if the range were gone.
  send_logged(driver, IOCTL_MEM_UNMAP, &request, sizeof request, nullptr, 0,
              "Failed to unmap address, error = {}");
}

int ioctl_get_prealloc_mem(const DravoHandle& driver, PreallocMemTable& table) {
  return send_logged(driver, IOCTL_PREALLOC_MEM_GET, nullptr, 0, &table, sizeof table,
                     "Failed to get prealloc memory, error = {}");
}

// Sends for itself instead of using send_logged because its failure text names the NQN as well as
// the error. The caller fills in info.nqn beforehand; on success the whole 384-byte record has
// been handed to the driver as the reply buffer.
int ioctl_pci_nvme_query(const DravoHandle& driver, PciNvmeInfo& info) {
  plat::DWORD error = 0;
  if (!send_driver_request(driver.get(), IOCTL_PCI_NVME_QUERY, &info, sizeof info, &info,
                           sizeof info, &error)) {
    // The field is a fixed array, so strnlen stops at its 223 bytes even if no NUL is found.
    const std::string nqn(info.nqn, strnlen(info.nqn, sizeof info.nqn));
    spdlog::error("Failed to query pci-nvme {}, error = {}", nqn, error);
    return -EIO;
  }
  // A zero capacity is turned into an error without a log line, although the command itself
  // succeeded and the reply is already in info. Callers must therefore go by the return code and
  // not by whether the record looks filled.
  return info.capacity_sectors == 0 ? -ENOMEM : 0;
}

int ioctl_pci_nvme_dealloc(const DravoHandle& driver, std::uint32_t pd_slot) {
  return send_u32(driver, IOCTL_PCI_NVME_DEALLOC, pd_slot, "IOCTL_PCI_NVME_DEALLOC with error {}");
}

int ioctl_pci_nvme_reset(const DravoHandle& driver, std::uint32_t dg_id, std::uint32_t pd_slot) {
  return send_u32_pair(driver, IOCTL_PCI_NVME_RESET, dg_id, pd_slot,
                       "IOCTL_PCI_NVME_RESET with error {}");
}

int ioctl_pci_nvme_ctrler_disable(const DravoHandle& driver, std::uint32_t pd_slot) {
  return send_u32(driver, IOCTL_PCI_NVME_CTRLER_DISABLE, pd_slot,
                  "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}");
}

int ioctl_id_alloc(const DravoHandle& driver) {
  // The preset -1 survives a command that completes without writing an id. Callers can so tell it
  // from -5, which means the driver refused; both are negative, while a usable id is not.
  std::int32_t id = -1;
  if (send_logged(driver, IOCTL_ID_ALLOC, nullptr, 0, &id, sizeof id,
                  "Failed to alloc ID, error = {}") != 0)
    return -EIO;
  return id;
}

int ioctl_id_free(const DravoHandle& driver, std::uint32_t id) {
  return send_u32(driver, IOCTL_ID_FREE, id, "Failed to free ID, error = {}");
}

int ioctl_blk_create(const DravoHandle& driver, BlkCreateRequest& request) {
  // This has to run while request.path still holds the disk path, which both the lookup and the
  // log text below read.
  if (const int rc = get_pdo_name(request); rc < 0) {
    spdlog::error("Failed to get PDO name of {}",
                  std::string(request.path, strnlen(request.path, sizeof request.path)));
    return rc;
  }
  // The driver finds the disk by its PDO name; the path goes out empty.
  request.path[0] = '\0';
  // The reply lands in the same 776-byte record, which is how the caller receives pd_slot.
  return send_logged(driver, IOCTL_BLK_CREATE, &request, sizeof request, &request, sizeof request,
                     "IOCTL_BLK_CREATE with error {}");
}

int ioctl_blk_destroy(const DravoHandle& driver, std::uint32_t pd_slot) {
  return send_u32(driver, IOCTL_BLK_DESTROY, pd_slot, "IOCTL_BLK_DESTROY with error {}");
}

int ioctl_blk_reset(const DravoHandle& driver, std::uint32_t dg_id, std::uint32_t pd_slot) {
  return send_u32_pair(driver, IOCTL_BLK_RESET, dg_id, pd_slot, "IOCTL_BLK_RESET with error {}");
}

int ioctl_dg_create(const DravoHandle& driver, const DgCreateRequest& request) {
  return send_logged(driver, IOCTL_DG_CREATE, &request, sizeof request, nullptr, 0,
                     "IOCTL_DG_CREATE with error {}");
}

int ioctl_dg_destroy(const DravoHandle& driver, std::uint32_t dg_id) {
  return send_u32(driver, IOCTL_DG_DESTROY, dg_id, "IOCTL_DG_DESTROY with error {}");
}

int ioctl_dg_reset(const DravoHandle& driver, std::uint32_t dg_id) {
  return send_u32(driver, IOCTL_DG_RESET, dg_id, "IOCTL_DG_RESET with error {}");
}

int ioctl_dg_resume(const DravoHandle& driver, const DgResumeRequest& request) {
  return send_logged(driver, IOCTL_DG_RESUME, &request, sizeof request, nullptr, 0,
                     "IOCTL_DG_RESUME with error {}");
}

// The request is not const because the driver's reply is written over it. A caller that needs its
// original values after the call should keep them elsewhere.
int ioctl_vd_create(const DravoHandle& driver, VdCreateRequest& request) {
  return send_logged(driver, IOCTL_VD_CREATE, &request, sizeof request, &request, sizeof request,
                     "IOCTL_VD_CREATE with error {}");
}

int ioctl_vd_destroy(const DravoHandle& driver, std::uint32_t vd_key) {
  return send_u32(driver, IOCTL_VD_DESTROY, vd_key, "IOCTL_VD_DESTROY with error {}");
}

int ioctl_vd_resume(const DravoHandle& driver, std::uint64_t resume_word) {
  return send_logged(driver, IOCTL_VD_RESUME, &resume_word, sizeof resume_word, nullptr, 0,
                     "IOCTL_VD_RESUME with error {}");
}

int ioctl_get_cpu_nr(const DravoHandle& driver) {
  // Starting at 0 lets a caller recognise a reply that carried no count; a refusal gives -5
  // instead.
  std::uint32_t count = 0;
  if (send_logged(driver, IOCTL_CPU_NR_GET, nullptr, 0, &count, sizeof count,
                  "Failed to get cpu nr, {}") != 0)
    return -EIO;
  return static_cast<int>(count);
}

int ioctl_dblfw_setup(const DravoHandle& driver, const DblfwSetupRequest& request) {
  return send_logged(driver, IOCTL_DBLFW_SETUP, &request, sizeof request, nullptr, 0,
                     "IOCTL_DBLFW_SETUP with error {}");
}

int ioctl_dblfw_clear(const DravoHandle& driver, std::uint32_t pd_slot) {
  return send_u32(driver, IOCTL_DBLFW_CLEAR, pd_slot, "IOCTL_DBLFW_CLEAR with error {}");
}

int ioctl_get_driver_version(const DravoHandle& driver, std::string& version) {
  // Zeroed so that a short reply is already terminated. If the driver fills all 64 bytes, strnlen
  // limits the string to 64 characters, and on failure the caller's version is left as it was.
  char text[64] = {};
  if (send_logged(driver, IOCTL_DRIVER_VERSION_GET, nullptr, 0, text, sizeof text,
                  "IOCTL_DRIVER_VERSION_GET with error {}") != 0)
    return -EIO;
  version.assign(text, strnlen(text, sizeof text));
  return 0;
}

int ioctl_forcekmem_set(const DravoHandle& driver, const std::string& nqn) {
  // The payload is a bare 223-byte text field without a header, and its full size is sent whatever
  // the length of the NQN. A 20-character NQN is followed by 203 zero bytes.
  char payload[223] = {};
  copy_text(payload, nqn);
  return send_logged(driver, IOCTL_FORCEKMEM_SET, payload, sizeof payload, nullptr, 0,
                     "IOCTL_FORCEKMEM_SET with error {}");
}

// Builds one of three shapes by request.type. A 4096-byte write sends 40 + 4096 = 4136 bytes and
// expects no reply; a 4096-byte read sends the 40-byte header and receives into the caller's
// buffer; a flush sends the header alone. The buffer field must be an address in this process,
// valid for length bytes until the call returns.
int ioctl_pci_internal_io(const DravoHandle& driver, const PciInternalIoRequest& request) {
  void* const data = reinterpret_cast<void*>(request.buffer);
  const bool write = request.type == PciInternalIoRequest::kWrite;
  // A write carries its data behind the header; a read gets it back in the caller's buffer.
  std::vector<std::uint8_t> command(sizeof request + (write ? request.length : 0));
  std::memcpy(command.data(), &request, sizeof request);
  // A write of length 0 may come with a null buffer, which memcpy must not be given even for zero
  // bytes.
  if (write && request.length != 0)
    std::memcpy(command.data() + sizeof request, data, request.length);
  const bool read = request.type == PciInternalIoRequest::kRead;
  return send_logged(driver, IOCTL_PCI_INTERNAL_IO, command.data(),
                     static_cast<std::uint32_t>(command.size()), read ? data : nullptr,
                     read ? static_cast<std::uint32_t>(request.length) : 0,
                     "IOCTL_PCI_INTERNAL_IO with error {}");
}

int ioctl_pd_dgid_set(const DravoHandle& driver, const std::string& identity,
                      std::uint32_t dg_id) {
  PdDgidSetRequest request{};
  // Copying at most 223 of the 224 bytes leaves the last one at its initial 0, so the identity is
  // terminated even when a longer text is cut.
  std::memcpy(request.identity, identity.data(),
              std::min(identity.size(), sizeof request.identity - 1));
  request.dg_id = dg_id;
  return send_logged(driver, IOCTL_PD_DGID_SET, &request, sizeof request, nullptr, 0,
                     "IOCTL_PD_DGID_SET with error {}");
}

int ioctl_get_test_info(const DravoHandle& driver, DriverTestInfo& counters) {
  return send_logged(driver, IOCTL_GET_TEST_INFO, nullptr, 0, &counters, sizeof counters,
                     "IOCTL_GET_TEST_INFO with error {}");
}
