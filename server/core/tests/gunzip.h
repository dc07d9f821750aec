// Inflates a gzip stream in the tests.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

namespace core_test {

// Inflates the whole stream in a single call and returns the bytes produced, so a damaged stream
// or one longer than the buffer is reported as a failure in the calling test.
inline std::string gunzip(const std::string& stream, std::size_t expected) {
  std::string out(expected + 1, '\0');
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

}  // namespace core_test
