/*
 * Answers every hook with a fixed negative code and does no work, so callers must test the result
 * before they use an output.
 */
#include "server/hw/dma/bar1_hooks.h"

#include <cerrno>

#include "platform/error_codes.h"

int unimplemented_hook_stub() { return -EPERM; }

// Leaves base and size as the caller passed them; the outputs of the pin and map hooks are left
// alone likewise.
int bar1_get_window(int, std::uint64_t&, std::uint64_t&) { return unimplemented_hook_stub(); }

int bar1_pin_pages(std::uint64_t, std::uint64_t, std::vector<std::uint64_t>&) {
  return unimplemented_hook_stub();
}

int bar1_unpin_pages(std::uint64_t, std::uint64_t) { return unimplemented_hook_stub(); }

int bar1_map_for_host(std::uint64_t, std::uint64_t, void*&) { return unimplemented_hook_stub(); }

int bar1_set_driver_addrs(const DravoHandle&, const Bar1DmaPools&) {
  return unimplemented_hook_stub();
}

int bar1_clear_driver_addrs(const DravoHandle&) { return unimplemented_hook_stub(); }

int remove_stripe_cache(const std::string&) { return -plat::kEOPNOTSUPP; }
