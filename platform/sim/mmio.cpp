#include "platform/sim/mmio.h"

namespace sim {

void mmio_write32(volatile void* host_address, std::uint32_t value) {
  *static_cast<volatile std::uint32_t*>(host_address) = value;
}

}  // namespace sim
