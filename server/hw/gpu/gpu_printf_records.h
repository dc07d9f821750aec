// The records of the GPU module's printf ring and their formatting.
//
// A record is 256 bytes: a GpuPrintfRecordHeader, then the argument slots, each
// a GpuPrintfArgumentHeader followed by its value, slot after slot; the format
// text lies `format_offset` bytes after the record header.
//
//   std::vector<std::string> texts = parse_gpu_printf_records(read, from, to, 65536);
//
// Pure functions; the reader copies a record from wherever the ring lives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr std::uint16_t kGpuPrintfMarker = 0xC811;
inline constexpr std::uint32_t kGpuPrintfRecordBytes = 256;

using GpuPrintfRecord = std::array<std::uint8_t, kGpuPrintfRecordBytes>;

struct GpuPrintfRecordHeader {
  std::uint16_t marker;         // kGpuPrintfMarker
  std::uint16_t format_offset;  // of the format text after this header; 0: the writer found the ring full
  std::uint32_t writer;         // two numbers of the writer
};
static_assert(sizeof(GpuPrintfRecordHeader) == 8);
static_assert(offsetof(GpuPrintfRecordHeader, format_offset) == 2);

struct GpuPrintfArgumentHeader {
  std::uint32_t size;  // of the value that follows the header
  std::uint32_t reserved;
};
static_assert(sizeof(GpuPrintfArgumentHeader) == 8);

// The header at the start of `record` (the ring is little-endian, as the host is).
GpuPrintfRecordHeader gpu_printf_record_header(const GpuPrintfRecord& record);

// The record's text in `text`; false when the record is corrupt, in which case
// `text` says so and nothing after the record can be trusted.
bool format_gpu_printf_record(const GpuPrintfRecord& record, std::string& text);

// Copies the record at byte `offset` of the ring; false when it cannot.
using GpuPrintfRecordReader = std::function<bool(std::uint32_t offset, GpuPrintfRecord& record)>;

// The texts of the records from offset `from` up to the write position `to` of
// a ring of `length` bytes, wrapping once at its end. The parse stops at a
// record without the marker, with a bad format offset or that fails to format.
std::vector<std::string> parse_gpu_printf_records(const GpuPrintfRecordReader& read,
                                                  std::uint32_t from, std::uint32_t to,
                                                  std::uint32_t length);
