// The Win32 error a driver request fails with when its NVMe command completes
// with `status` ((type << 8) | code, without the phase tag).
#pragma once

#include <cstdint>

#include "platform/sim/machine/nvme_defs.h"
#include "platform/win32_types.h"

namespace sim::driver {

inline plat::DWORD win32_of_nvme(std::uint16_t status) {
  switch (status) {
    case nvme::kSuccess: return plat::ERROR_SUCCESS;
    case nvme::kInvalidOpcode: return plat::ERROR_NOT_SUPPORTED;
    case nvme::kInvalidField:
    case nvme::kPrpOffsetInvalid: return plat::ERROR_INVALID_PARAMETER;
    case nvme::kLbaOutOfRange: return plat::ERROR_SECTOR_NOT_FOUND;
    case nvme::kNamespaceNotReady: return plat::ERROR_NOT_READY;
    case nvme::kNamespaceWriteProtected: return plat::ERROR_WRITE_PROTECT;
    case nvme::kUnrecoveredReadError: return plat::ERROR_CRC;
    default: return plat::ERROR_IO_DEVICE;
  }
}

}  // namespace sim::driver
