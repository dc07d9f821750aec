// Operating-system hooks of the BAR1 variant and of the stripe cache.
//
// None of them has an implementation on this platform: each returns the stub
// result, so BAR1 support stays off (GPUDevice::create finds no BAR1 window)
// and the rings live in host memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/hw/driver/driver_channel.h"

struct Bar1DmaPools;

// -1: what every unimplemented hook returns.
int unimplemented_hook_stub();

// The physical base and size of the GPU's BAR1 window.
int bar1_get_window(int cuda_device, std::uint64_t& base, std::uint64_t& size);
// Pins the GPU memory at device_base and gives the physical address of each 64 KiB page.
int bar1_pin_pages(std::uint64_t device_base, std::uint64_t length,
                   std::vector<std::uint64_t>& page_phys);
int bar1_unpin_pages(std::uint64_t device_base, std::uint64_t length);
// Maps a BAR1 range for the host.
int bar1_map_for_host(std::uint64_t phys, std::uint64_t length, void*& host);
// Tells the driver the BAR1 rings and pages, and makes it forget them again.
int bar1_set_driver_addrs(const DravoHandle& driver, const Bar1DmaPools& pools);
int bar1_clear_driver_addrs(const DravoHandle& driver);

// -130: would drop the stripe cache of a virtual drive's volume.
int remove_stripe_cache(const std::string& volume);
