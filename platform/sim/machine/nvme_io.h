// The data path of NVMe I/O commands on namespace 1 of a block store, shared
// by every device role of the machine that answers them (the controller model,
// the storage driver's own drives).
//
// PRPs: PRP1 may start anywhere dword-aligned inside its page; PRP2 is the
// second page when the transfer ends there, else a PRP list whose last entry on
// a full list page chains to the next list page.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sim/machine/block_store.h"
#include "platform/sim/machine/nvme_defs.h"

namespace sim::nvme {

// The host segments of the buffer in order, adjacent ones merged; kSuccess or
// the NVMe status (PRP offset invalid, data transfer error).
std::uint16_t map_prps(std::uint64_t prp1, std::uint64_t prp2, std::size_t length, std::vector<iovec>& out);

// Read or Write of blocks of 2^lba_shift bytes, at most `max_bytes` a command.
std::uint16_t read_write(BlockStore& store, std::uint32_t lba_shift, const Command& command, bool write,
                         std::size_t max_bytes);
// Dataset Management: deallocates the listed ranges when the command asks for it.
std::uint16_t dataset_management(BlockStore& store, std::uint32_t lba_shift, const Command& command);

}  // namespace sim::nvme
