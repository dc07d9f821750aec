/*
 * Compresses generated data, inflates it again with gunzip and compares the two, then checks the
 * error texts for an oversized input and an invalid level.
 */
#include "server/core/gzip_compress.h"

#include "server/core/tests/gunzip.h"

namespace core_test {
namespace {

TEST(GzipCompress, OutputInflatesBack) {
  for (const std::size_t length : {0ul, 1ul, 5000ul, 300000ul}) {
    SCOPED_TRACE(length);
    std::string data(length, '\0');
    // The shifted term varies the pattern between blocks: i = 0 gives 0, but i = 512 gives 0 ^ 1 =
    // 1.
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
    const GzipResult gz = GzipCompress(data.data(), data.size(), Z_DEFAULT_COMPRESSION);
    ASSERT_TRUE(gz.ok()) << gz.error;
    EXPECT_EQ(static_cast<unsigned char>(gz.bytes[0]), 0x1f);  // the gzip wrapper
    EXPECT_EQ(gunzip(gz.bytes, length), data);
  }
}

TEST(GzipCompress, RefusesInputsAboveTwoBillionBytes) {
  // The null pointer is usable here because the size is refused before any data is read.
  const GzipResult gz = GzipCompress(nullptr, 2000000001ul, Z_DEFAULT_COMPRESSION);
  EXPECT_EQ(gz.error, "size may use more memory than intended when decompressing");
  EXPECT_EQ(GzipCompress(nullptr, 0, 42).error, "deflate init failed");  // no such level
}

}  // namespace
}  // namespace core_test
