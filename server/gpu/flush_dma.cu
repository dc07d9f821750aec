// Ordering of the module's DMA writes against its doorbell writes.
#include "server/gpu/flush_dma.h"

DRAVO_DEVICE void flush_dma_writes() {
  // A controller reads the submission entries and data after it sees the doorbell,
  // so every earlier write must be visible system-wide before the doorbell is rung.
  dv_fence_system();
}
