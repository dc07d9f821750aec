// The tables the GPU module gets once per service initialisation: the driver's
// pool record, the address-offset table, the whole queue-pair table, device
// copies of each node's page-address tables, and the BAR1 record.
//
// Runs on the initialising thread, after SetupHostDMA and before the GPU
// thread starts; gpu_free_tables is its undo step.
#pragma once

#include "server/hw/dma/bar1_dma_pools.h"
#include "server/hw/dma/dma_space.h"
#include "server/hw/driver/driver_records.h"

// 0, -5 when a copy fails, -12 when device memory cannot be had.
int gpu_upload_tables(const DRAVO_DMA_Pool& pool, const AddrOffsTable& addr_offs,
                      const Bar1Record& bar1);

// Frees the device copies of the page-address tables and of the BAR1 page list.
void gpu_free_tables();
