// Typed wrappers of the storage driver's private commands.
//
// Each builds its payload, sends it on the shared driver handle and returns the
// listed value; a refused command is logged once, with its failure text and the
// Win32 error, and returns -5. Wrappers keep no state and never retry.
#pragma once

#include <cstdint>
#include <string>

#include "server/hw/driver/driver_channel.h"
#include "server/hw/driver/driver_records.h"

int ioctl_get_dma_pool(const DravoHandle& driver, DRAVO_DMA_Pool& pool);
// The process address the driver mapped the physical range to; null on failure.
void* ioctl_mem_map(const DravoHandle& driver, std::uint64_t paddr, std::uint64_t length);
void ioctl_mem_unmap(const DravoHandle& driver, std::uint64_t paddr, void* vaddr,
                     std::uint64_t length);
int ioctl_get_prealloc_mem(const DravoHandle& driver, PreallocMemTable& table);
// -12 when the driver answers with a zero capacity.
int ioctl_pci_nvme_query(const DravoHandle& driver, PciNvmeInfo& info);
int ioctl_pci_nvme_dealloc(const DravoHandle& driver, std::uint32_t pd_slot);
int ioctl_pci_nvme_reset(const DravoHandle& driver, std::uint32_t dg_id, std::uint32_t pd_slot);
int ioctl_pci_nvme_ctrler_disable(const DravoHandle& driver, std::uint32_t pd_slot);
// The allocated id, or -1 when the driver completes without one.
int ioctl_id_alloc(const DravoHandle& driver);
int ioctl_id_free(const DravoHandle& driver, std::uint32_t id);
// Looks up the PDO name of the disk at request.path first; that lookup's negative
// result is returned without sending anything.
int ioctl_blk_create(const DravoHandle& driver, BlkCreateRequest& request);
int ioctl_blk_destroy(const DravoHandle& driver, std::uint32_t pd_slot);
int ioctl_blk_reset(const DravoHandle& driver, std::uint32_t dg_id, std::uint32_t pd_slot);
int ioctl_dg_create(const DravoHandle& driver, const DgCreateRequest& request);
int ioctl_dg_destroy(const DravoHandle& driver, std::uint32_t dg_id);
int ioctl_dg_reset(const DravoHandle& driver, std::uint32_t dg_id);
int ioctl_dg_resume(const DravoHandle& driver, const DgResumeRequest& request);
int ioctl_vd_create(const DravoHandle& driver, VdCreateRequest& request);
int ioctl_vd_destroy(const DravoHandle& driver, std::uint32_t vd_key);
int ioctl_vd_resume(const DravoHandle& driver, std::uint64_t resume_word);
// The driver's CPU count, 0 when it completes without one.
int ioctl_get_cpu_nr(const DravoHandle& driver);
int ioctl_dblfw_setup(const DravoHandle& driver, const DblfwSetupRequest& request);
int ioctl_dblfw_clear(const DravoHandle& driver, std::uint32_t pd_slot);
int ioctl_get_driver_version(const DravoHandle& driver, std::string& version);
int ioctl_forcekmem_set(const DravoHandle& driver, const std::string& nqn);
int ioctl_pci_internal_io(const DravoHandle& driver, const PciInternalIoRequest& request);
int ioctl_pd_dgid_set(const DravoHandle& driver, const std::string& identity, std::uint32_t dg_id);
int ioctl_get_test_info(const DravoHandle& driver, DriverTestInfo& counters);

// get_pdo_name: stores the PDO name of the disk at request.path in request.pdo_name.
// 0, -2 when the device list or interface cannot be opened, -22 when the detail
// or the property cannot be read.
int get_pdo_name(BlkCreateRequest& request);
