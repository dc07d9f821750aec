/*
 * Maps driver command codes to their names and back through one constant table, so that both
 * directions agree. The lookups scan it from the start, so its entries need no order.
 */
#include "platform/sim/driver/command_codes.h"

#include <array>
#include <utility>

namespace sim::driver {
namespace {

// The size has to match the list: more than 32 entries do not compile, and fewer would leave pairs
// of code 0 with an empty name.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 32> kNames{{
    {kDmaPoolGet, "IOCTL_DMA_POOL_GET"},
    {kMemMap, "IOCTL_MEM_MAP"},
    {kMemUnmap, "IOCTL_MEM_UNMAP"},
    {kPreallocMemGet, "IOCTL_PREALLOC_MEM_GET"},
    {kPciNvmeQuery, "IOCTL_PCI_NVME_QUERY"},
    {kPciNvmeDealloc, "IOCTL_PCI_NVME_DEALLOC"},
    {kPciNvmeReset, "IOCTL_PCI_NVME_RESET"},
    {kIdAlloc, "IOCTL_ID_ALLOC"},
    {kIdFree, "IOCTL_ID_FREE"},
    {kBlkCreate, "IOCTL_BLK_CREATE"},
    {kBlkDestroy, "IOCTL_BLK_DESTROY"},
    {kBlkReset, "IOCTL_BLK_RESET"},
    {kDgCreate, "IOCTL_DG_CREATE"},
    {kDgDestroy, "IOCTL_DG_DESTROY"},
    {kVdCreate, "IOCTL_VD_CREATE"},
    {kVdDestroy, "IOCTL_VD_DESTROY"},
    {kVdResume, "IOCTL_VD_RESUME"},
    {kCpuNrGet, "IOCTL_CPU_NR_GET"},
    {kDgReset, "IOCTL_DG_RESET"},
    {kDblfwSetup, "IOCTL_DBLFW_SETUP"},
    {kDblfwClear, "IOCTL_DBLFW_CLEAR"},
    {kDriverVersionGet, "IOCTL_DRIVER_VERSION_GET"},
    {kForceKmemSet, "IOCTL_FORCEKMEM_SET"},
    {kPciInternalIo, "IOCTL_PCI_INTERNAL_IO"},
    {kSecSend, "IOCTL_SEC_SEND"},
    {kSecRecv, "IOCTL_SEC_RECV"},
    {kPdDgidSet, "IOCTL_PD_DGID_SET"},
    {kPciNvmeCtrlerDisable, "IOCTL_PCI_NVME_CTRLER_DISABLE"},
    {kDgResume, "IOCTL_DG_RESUME"},
    {kGetTestInfo, "IOCTL_GET_TEST_INFO"},
    {kPciConfigRead, "IOCTL_PCI_CONFIG_READ"},
    {kPciConfigWrite, "IOCTL_PCI_CONFIG_WRITE"},
}};

}  // namespace

// The result is empty for an unknown code. The views point at string literals, so they stay valid
// for the whole run.
std::string_view command_name(std::uint32_t code) {
  for (const auto& [c, name] : kNames)
    if (c == code) return name;
  return {};
}

// Names are compared exactly, case and prefix included: "DG_CREATE" finds nothing,
// "IOCTL_DG_CREATE" gives kDgCreate.
std::optional<std::uint32_t> command_code(std::string_view name) {
  for (const auto& [c, n] : kNames)
    if (n == name) return c;
  return std::nullopt;
}

}  // namespace sim::driver
