// The GPU module's fat binary (sm_86) embedded in the program, empty when the
// program was built without nvcc.
#pragma once

#include <cstddef>
#include <span>

std::span<const std::byte> gpu_module_image();
