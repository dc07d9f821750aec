// The storage driver's private command codes and their names.
//
// Every command reaches the driver inside one DriverRequest frame of the
// device-control request IOCTL_MINIPORT_PROCESS_SERVICE_IRP. Names are what the
// fault knobs, the command log and the control socket call each command.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sim::driver {

inline constexpr std::uint32_t kProcessServiceIrp = 0x4D038;

enum Command : std::uint32_t {
  kDmaPoolGet = 0x42400,
  kMemMap = 0x42404,
  kMemUnmap = 0x42408,
  kPreallocMemGet = 0x4240C,
  kPciNvmeQuery = 0x42410,
  kPciNvmeDealloc = 0x42414,
  kPciNvmeReset = 0x42418,
  kIdAlloc = 0x4241C,
  kIdFree = 0x42420,
  kBlkCreate = 0x42424,
  kBlkDestroy = 0x42428,
  kBlkReset = 0x4242C,
  kDgCreate = 0x42430,
  kDgDestroy = 0x42434,
  kVdCreate = 0x42438,
  kVdDestroy = 0x4243C,
  kVdResume = 0x42444,
  kCpuNrGet = 0x4244C,
  kDgReset = 0x42454,
  kDblfwSetup = 0x42458,
  kDblfwClear = 0x4245C,
  kDriverVersionGet = 0x42460,
  kForceKmemSet = 0x42464,
  kPciInternalIo = 0x4246C,
  kSecSend = 0x42474,
  kSecRecv = 0x42478,
  kPdDgidSet = 0x4247C,
  kPciNvmeCtrlerDisable = 0x42480,
  kDgResume = 0x42484,
  kGetTestInfo = 0x42488,
  kPciConfigRead = 0x4344C,
  kPciConfigWrite = 0x43450,
};

// "IOCTL_DG_CREATE" and so on; empty for a code the driver does not know.
std::string_view command_name(std::uint32_t code);
std::optional<std::uint32_t> command_code(std::string_view name);

}  // namespace sim::driver
