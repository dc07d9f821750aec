// How a module compiled for the emulated GPU announces itself (platform/emulated_gpu.h), as the
// platform's module registration does at program start: its fat binary, its kernels by device
// name with their host entry points, and its device globals with their sizes.
#pragma once

#include "platform/emulated_gpu.h"

namespace sim::emu {

using plat::emu::bind_kernel;
using plat::emu::KernelBinder;
using plat::emu::register_global;
using plat::emu::register_kernel;
using plat::emu::register_module;

}  // namespace sim::emu
