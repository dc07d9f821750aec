// How the restore reads the header the server writes in front of each configuration copy
// (drive_format/meta_header.h) off a raw disk, and where it lies there.
#pragma once

#include <cstdint>
#include <string>

#include "client/pkg/common/error.h"
#include "drive_format/meta_header.h"

namespace dravoctl::subcmd::restore {

// Whether the 16 magic bytes hold the magic text anywhere, as earlier clients took it.
bool HasMetaMagic(const DravoMetaHeader& header);
// The header's UUID bytes (40 to 55) in file order, in lower-case hexadecimal groups of 8, 4,
// 4, 4 and 12 digits.
std::string UuidText(const DravoMetaHeader& header);
// The header's byte position on a disk of `blocks` blocks of `block_size` bytes, in unsigned
// 64-bit arithmetic: a disk shorter than the metadata area wraps to a position no seek
// reaches. A block size of 0 is refused ("invalid block size 0").
Result<std::uint64_t> MetaHeaderPosition(std::uint64_t blocks, std::uint32_t block_size);

}  // namespace dravoctl::subcmd::restore
