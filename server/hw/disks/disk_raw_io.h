// Raw, cached reads and writes of a disk that the server reaches through
// Windows (SCSI and block drives).
#pragma once

#include <cstdint>
#include <string>

// Reads `length` bytes at `offset` into `buffer`, or writes them from it.
// A transfer below 4096 bytes is carried out on the whole 4096-byte block at
// the offset; a short write keeps the block's other bytes as they were on the
// disk. 0, -13 (the path cannot be opened) or -5 (seek or transfer failed).
int disk_raw_io(const std::string& path, void* buffer, std::uint64_t offset, std::uint32_t length,
                bool read);

// Writes the disk's volatile cache through (FlushFileBuffers). 0, -13 (the
// path cannot be opened) or -5.
int disk_flush(const std::string& path);
