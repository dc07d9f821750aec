/*
 * Deflates one memory buffer in a single pass with Z_FINISH, enlarging the output string each time
 * zlib fills it. The string is trimmed at the end, and the error text is set only on the early
 * returns, before any output exists.
 */
#include "server/core/gzip_compress.h"

#include <zlib.h>

namespace {

constexpr std::size_t kLargestInput = 2000000000;
constexpr int kGzipWindowBits = 15 + 16;  // a 15-bit window with the gzip wrapper
constexpr int kMemoryLevel = 8;

}  // namespace

GzipResult GzipCompress(const void* data, std::size_t length, int level) {
  GzipResult result;
  if (length > kLargestInput) {
    result.error = "size may use more memory than intended when decompressing";
    return result;
  }
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    result.error = "deflate init failed";
    return result;
  }
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream.avail_in = static_cast<uInt>(length);
  // Grown in steps until deflate leaves room: then the stream is complete.
  const std::size_t step = length / 2 + 1024;
  // For 1,000,000 input bytes the step is 501,024: data that barely compresses fills the first
  // round and ends in the second.
  do {
    const std::size_t produced = stream.total_out;
    try {
      result.bytes.resize(result.bytes.size() + step);
    } catch (...) {
      deflateEnd(&stream);
      throw;
    }
    stream.next_out = reinterpret_cast<Bytef*>(result.bytes.data() + produced);
    stream.avail_out = static_cast<uInt>(result.bytes.size() - produced);
    deflate(&stream, Z_FINISH);
  } while (stream.avail_out == 0);
  result.bytes.resize(stream.total_out);
  deflateEnd(&stream);
  return result;
}
