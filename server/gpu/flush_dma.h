// Makes the module's earlier writes to host and device memory visible to the
// NVMe controllers and the host before a doorbell write.
#pragma once

#include "server/gpu/device_model.h"

DRAVO_DEVICE void flush_dma_writes();
