// The emulated GPU's side of the device hooks (platform/emulated_gpu.h): which block a host
// thread is running, the address window, the injected kernel fault.
//
// A kernel launch runs one host thread per block (grid_launch.h). Device addresses are host
// addresses moved up by a fixed window that no host pointer reaches, so a device address used as
// a host pointer faults at once and a host pointer taken for a device address is refused.
//
//   const sim::emu::BlockContext& block = sim::emu::current_block();
//   auto* page = static_cast<IPCPage*>(sim::emu::device_to_host(page_device_address));
#pragma once

#include <cstdint>

#include "platform/emulated_gpu.h"

namespace sim::emu {

using plat::emu::backoff_pause;
using plat::emu::BlockContext;
using plat::emu::current_block;
using plat::emu::device_to_host;
using plat::emu::Dim3;
using plat::emu::injected_fault;
using plat::emu::kDeviceWindow;
using plat::emu::kDeviceWindowEnd;

inline bool is_device_address(std::uint64_t address) {
  return address >= kDeviceWindow && address < kDeviceWindowEnd;
}

inline std::uint64_t host_to_device(const void* host_address) {
  if (host_address == nullptr) return 0;
  return reinterpret_cast<std::uintptr_t>(host_address) + kDeviceWindow;
}

// Set by the launch for the thread that runs `block`; null when the thread leaves it.
void set_current_block(const BlockContext* block);

void set_injected_fault(int code);

}  // namespace sim::emu
