// One buffer into one gzip stream, in memory.
//
//   GzipResult gz = GzipCompress(data, length, Z_DEFAULT_COMPRESSION);
//   if (!gz.ok()) spdlog::error("...: {}", gz.error);
#pragma once

#include <cstddef>
#include <string>

struct GzipResult {
  std::string bytes;  // the gzip stream
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Inputs above 2,000,000,000 bytes are refused. Memory running out throws
// std::bad_alloc, as the standard containers do.
GzipResult GzipCompress(const void* data, std::size_t length, int level);
