// Reading and clearing the consistency-check events the GPU kernels collect.
//
// Each call selects the GPU and copies on a private stream, so it never waits
// for the persistent kernels. The list is the GPUDevice's host buffer; called
// by the worker thread only.
#pragma once

#include <cstdint>

#include "server/hw/gpu/gpu_device.h"

// 0 with count >= 1 and list pointing at the events (8 bytes each); -5 with
// count 0 when there are none or they cannot be read.
int fetch_event_list(GPUDevice& gpu, std::uint32_t& count, const std::uint64_t*& list);

// Zeroes the first `count` events and the event count on the GPU: 0, -5, or
// -22 for a count above 8192.
int clear_event_list(GPUDevice& gpu, std::uint32_t count);
