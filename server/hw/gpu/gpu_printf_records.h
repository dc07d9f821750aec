// The records of the GPU module's printf ring and their formatting.
//
// A record is 256 bytes: bytes 0-1 the marker 0xC811, bytes 2-3 the offset of
// the format text from byte 8 (0: the writer found the ring full), bytes 4-7
// two numbers of the writer, then from byte 8 the argument slots, each a
// 32-bit size with its value 8 bytes further on, slot after slot.
//
//   std::vector<std::string> texts = parse_gpu_printf_records(read, from, to, 65536);
//
// Pure functions; the reader copies a record from wherever the ring lives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr std::uint16_t kGpuPrintfMarker = 0xC811;
inline constexpr std::uint32_t kGpuPrintfRecordBytes = 256;

using GpuPrintfRecord = std::array<std::uint8_t, kGpuPrintfRecordBytes>;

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
