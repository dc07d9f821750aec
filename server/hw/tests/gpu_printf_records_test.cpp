/*
 * Checks how device printf records become text, one record at a time and then across a whole ring.
 * RecordBuilder lays out a record's bytes by hand, and Ring serves such records by offset through
 * the reader callback that the parser pulls from. A builder is used in a fixed order, arguments
 * first and format() last, because the format text lands right behind the last slot. The parse
 * tests pass a start position, a write position and the ring length, then compare the returned
 * lines.
 */
#include "server/hw/gpu/gpu_printf_records.h"

#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace {

// Builds a record the way the module's device printf writes one: marker,
// format offset, writer numbers, argument slots from byte 8, then the format.
class RecordBuilder {
 public:
  // Appends one slot: the size in the first 4 bytes of an 8-byte header, then the value without
  // padding. A 4-byte float moves slot_ from 8 to 20. The caller keeps slots and format within the
  // 256-byte record.
  RecordBuilder& arg(const void* value, std::uint32_t size) {
    std::memcpy(record_.data() + slot_, &size, 4);
    std::memcpy(record_.data() + slot_ + 8, value, size);
    slot_ += 8 + size;
    return *this;
  }
  template <class T>
  RecordBuilder& arg(T value) {
    return arg(&value, sizeof value);
  }
  // Text needs its own method, since arg(text) would pick the template and store the pointer's
  // bytes. The size counts the terminating zero: "nvme" takes 5 bytes.
  RecordBuilder& text_arg(const char* text) {
    return arg(text, static_cast<std::uint32_t>(std::strlen(text) + 1));
  }
  // A slot header claiming `size` bytes, without writing them.
  RecordBuilder& bad_size(std::uint32_t size) {
    std::memcpy(record_.data() + slot_, &size, 4);
    slot_ += 8;
    return *this;
  }
  GpuPrintfRecord format(const char* text, std::uint16_t marker = kGpuPrintfMarker) {
    // The stored offset lies 8 below the text's real position: two 8-byte arguments leave slot_ at
    // 40 and store 32. Without arguments it is 0, which the parser takes for an overflow.
    const auto format_offset = static_cast<std::uint16_t>(slot_ - 8);
    std::memcpy(record_.data() + slot_, text, std::strlen(text) + 1);
    std::memcpy(record_.data(), &marker, 2);
    std::memcpy(record_.data() + 2, &format_offset, 2);
    return record_;
  }

 private:
  GpuPrintfRecord record_{};
  std::size_t slot_ = 8;
};

GpuPrintfRecord overflow_record() {
  GpuPrintfRecord record{};
  std::memcpy(record.data(), &kGpuPrintfMarker, 2);
  return record;
}

std::string formatted(const GpuPrintfRecord& record) {
  std::string text;
  EXPECT_TRUE(format_gpu_printf_record(record, text));
  return text;
}

TEST(GpuPrintfFormat, ConversionsTakeTheirSlotsInOrder) {
  struct Case {
    const char* name;
    GpuPrintfRecord record;
    std::string expected;
  };
  const Case cases[] = {
      {"integers and text",
       RecordBuilder()
           .arg(std::int64_t{-7})
           .arg(std::uint64_t{0x1234})
           .text_arg("nvme")
           .format("PD %d at %#x on %s."),
       "PD -7 at 0x1234 on nvme."},
      {"low 32 bits of wide integers",
       RecordBuilder()
           .arg(std::uint64_t{0x1'0000'002A})
           .arg(std::uint64_t{~0ull})
           .format("%llu|%lx"),
       "42|ffffffff"},
      {"float slot and double slot", RecordBuilder().arg(1.5f).arg(2.25).format("%.1f %.2f"),
       "1.5 2.25"},
      {"percent takes no slot", RecordBuilder().arg(std::int32_t{99}).format("%d%% done"),
       "99% done"},
      {"width and flags kept",
       RecordBuilder().arg(std::int32_t{5}).arg(std::int32_t{10}).format("[%-4d][%04x]"),
       "[5   ][000a]"},
      {"unknown conversion printed as written", RecordBuilder().arg(std::int32_t{0}).format("a%nb"),
       "a%nb"},
      {"star width dropped", RecordBuilder().arg(std::int32_t{3}).format("%*d"), "3"},
      {"unterminated conversion copied", RecordBuilder().format("rate 5%"), "rate 5%"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatted(c.record), c.expected) << c.name;
}

TEST(GpuPrintfFormat, ModuleRecordLayoutFormats) {
  // The module writes two 8-byte slots and the text behind them (format offset 32).
  const GpuPrintfRecord record =
      RecordBuilder().arg(std::int64_t{-5}).arg(std::int64_t{17}).format("error %d at row %d");
  ASSERT_EQ(record[2], 32);
  EXPECT_EQ(formatted(record), "error -5 at row 17");
}

TEST(GpuPrintfFormat, OversizedArgumentAbortsTheRecord) {
  for (std::uint32_t size : {257u, 250u}) {  // above the limit, past the record's end
    // 250 passes the size limit, but a value starting at byte 16 would end at 266, outside the
    // 256-byte record.
    const GpuPrintfRecord record = RecordBuilder().bad_size(size).format("%d");
    std::string text;
    EXPECT_FALSE(format_gpu_printf_record(record, text)) << size;
    EXPECT_EQ(text, "Corrupt printf buffer data - aborting");
  }
}

// A ring of records at 256-byte offsets; unset offsets read as zeros.
class Ring {
 public:
  explicit Ring(std::uint32_t length) : length_(length) {}
  void put(std::uint32_t offset, const GpuPrintfRecord& record) { records_[offset] = record; }
  // The lambda holds a pointer to this Ring, which must outlive the reader. It returns false for a
  // record reaching past the end: with length 4096 the last good offset is 3840.
  GpuPrintfRecordReader reader() {
    return [this](std::uint32_t offset, GpuPrintfRecord& record) {
      reads_.push_back(offset);
      auto it = records_.find(offset);
      record = it == records_.end() ? GpuPrintfRecord{} : it->second;
      return offset + kGpuPrintfRecordBytes <= length_;
    };
  }
  std::vector<std::uint32_t> reads_;

 private:
  std::uint32_t length_;
  std::map<std::uint32_t, GpuPrintfRecord> records_;
};

GpuPrintfRecord numbered(int n) { return RecordBuilder().arg(std::int32_t{n}).format("rec %d"); }

TEST(GpuPrintfParse, ReadsFromTheLastPositionUpToTheWritePosition) {
  Ring ring(4096);
  for (int i = 0; i < 5; ++i) ring.put(256 * i, numbered(i));
  // The write position is exclusive: offsets 256, 512 and 768 are read, and record 4 at 1024 stays
  // out.
  EXPECT_EQ(parse_gpu_printf_records(ring.reader(), 256, 1024, 4096),
            (std::vector<std::string>{"rec 1", "rec 2", "rec 3"}));
  EXPECT_TRUE(parse_gpu_printf_records(ring.reader(), 768, 768, 4096).empty());
}

TEST(GpuPrintfParse, WrapsOnceAtTheEndOfTheRing) {
  Ring ring(1024);
  ring.put(512, numbered(2));
  ring.put(768, numbered(3));
  ring.put(0, numbered(4));
  // Offsets run 512, 768, then 0 in place of 1024, and end at 256.
  EXPECT_EQ(parse_gpu_printf_records(ring.reader(), 512, 256, 1024),
            (std::vector<std::string>{"rec 2", "rec 3", "rec 4"}));
}

TEST(GpuPrintfParse, StopsAtABadRecord) {
  struct Case {
    const char* name;
    GpuPrintfRecord bad;
    std::vector<std::string> expected;
  };
  GpuPrintfRecord far_format = numbered(9);
  far_format[2] = 0x00;
  far_format[3] = 0x01;  // format offset 256
  // The record without a marker also has format offset 0, yet no overflow line is expected, so the
  // marker has to be tested first.
  const Case cases[] = {
      {"no marker", RecordBuilder().format("lost", 0x1234), {"rec 0"}},
      {"format offset 256", far_format, {"rec 0"}},
      {"corrupt argument",
       RecordBuilder().bad_size(300).format("%d"),
       {"rec 0", "Corrupt printf buffer data - aborting"}},
  };
  for (const Case& c : cases) {
    Ring ring(4096);
    ring.put(0, numbered(0));
    ring.put(256, c.bad);
    ring.put(512, numbered(2));
    // The record at 512 is intact but in none of the expected lists: parsing ends at the bad
    // record instead of skipping it.
    EXPECT_EQ(parse_gpu_printf_records(ring.reader(), 0, 768, 4096), c.expected) << c.name;
  }
}

TEST(GpuPrintfParse, FormatOffsetZeroStandsForAnOverflow) {
  Ring ring(4096);
  ring.put(0, overflow_record());
  ring.put(256, numbered(1));
  // Unlike a bad record, an overflow adds its line and parsing goes on.
  EXPECT_EQ(parse_gpu_printf_records(ring.reader(), 0, 512, 4096),
            (std::vector<std::string>{"Printf buffer overflow", "rec 1"}));
}

}  // namespace
