// The qualifiers that declare the GPU module's kernels and device globals, for
// the module and for the host that declares them (server/gpu/gpu_interface.h):
// CUDA's own under nvcc, nothing under g++, where the emulated GPU runs the
// module as host code.
#pragma once

#if defined(__CUDACC__)
#define DRAVO_DEVICE __device__
#define DRAVO_GLOBAL __global__
#define DRAVO_HOST_DEVICE __host__ __device__
#else
#define DRAVO_DEVICE
#define DRAVO_GLOBAL
#define DRAVO_HOST_DEVICE
#endif
