// Command codes of the storage driver's private commands.
//
// Every command travels in one DriverRequest frame through the device-control
// request IOCTL_MINIPORT_PROCESS_SERVICE_IRP; the codes have the form of Windows
// control codes of device type 4, function 0x900 upwards.
#pragma once

#include <cstdint>

namespace dravo_ioctl {

// This code goes to DeviceIoControl, while the ones below go into the frame's header. Windows
// packs a control code as device type << 16 | access << 14 | function << 2 | method, so 0x4D038 is
// device type 4, read and write access, function 0x40E, buffered.
inline constexpr std::uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;

// Function 0x900 with no access bits and the buffered method: 0x40000 + (0x900 << 2) = 0x42400.
// The next function number is always 4 higher.
inline constexpr std::uint32_t IOCTL_DMA_POOL_GET = 0x42400;
inline constexpr std::uint32_t IOCTL_MEM_MAP = 0x42404;
inline constexpr std::uint32_t IOCTL_MEM_UNMAP = 0x42408;
inline constexpr std::uint32_t IOCTL_PREALLOC_MEM_GET = 0x4240C;
inline constexpr std::uint32_t IOCTL_PCI_NVME_QUERY = 0x42410;
inline constexpr std::uint32_t IOCTL_PCI_NVME_DEALLOC = 0x42414;
inline constexpr std::uint32_t IOCTL_PCI_NVME_RESET = 0x42418;
inline constexpr std::uint32_t IOCTL_ID_ALLOC = 0x4241C;
inline constexpr std::uint32_t IOCTL_ID_FREE = 0x42420;
inline constexpr std::uint32_t IOCTL_BLK_CREATE = 0x42424;
inline constexpr std::uint32_t IOCTL_BLK_DESTROY = 0x42428;
inline constexpr std::uint32_t IOCTL_BLK_RESET = 0x4242C;
inline constexpr std::uint32_t IOCTL_DG_CREATE = 0x42430;
inline constexpr std::uint32_t IOCTL_DG_DESTROY = 0x42434;
inline constexpr std::uint32_t IOCTL_VD_CREATE = 0x42438;
inline constexpr std::uint32_t IOCTL_VD_DESTROY = 0x4243C;
// The run has gaps, so a code cannot be found by counting lines: 0x42440 is not defined here, and
// this one is function 0x911.
inline constexpr std::uint32_t IOCTL_VD_RESUME = 0x42444;
inline constexpr std::uint32_t IOCTL_CPU_NR_GET = 0x4244C;
inline constexpr std::uint32_t IOCTL_DG_RESET = 0x42454;
inline constexpr std::uint32_t IOCTL_DBLFW_SETUP = 0x42458;
inline constexpr std::uint32_t IOCTL_DBLFW_CLEAR = 0x4245C;
inline constexpr std::uint32_t IOCTL_DRIVER_VERSION_GET = 0x42460;
inline constexpr std::uint32_t IOCTL_FORCEKMEM_SET = 0x42464;
inline constexpr std::uint32_t IOCTL_PCI_INTERNAL_IO = 0x4246C;
inline constexpr std::uint32_t IOCTL_SEC_SEND = 0x42474;
inline constexpr std::uint32_t IOCTL_SEC_RECV = 0x42478;
inline constexpr std::uint32_t IOCTL_PD_DGID_SET = 0x4247C;
inline constexpr std::uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = 0x42480;
inline constexpr std::uint32_t IOCTL_DG_RESUME = 0x42484;
inline constexpr std::uint32_t IOCTL_GET_TEST_INFO = 0x42488;
// This code and the next lie outside the run above: 0x4344C is function 0xD13 and 0x43450 is
// 0xD14.
inline constexpr std::uint32_t IOCTL_PCI_CONFIG_READ = 0x4344C;
inline constexpr std::uint32_t IOCTL_PCI_CONFIG_WRITE = 0x43450;

}  // namespace dravo_ioctl
