/*
 * Decodes printf records written by the GPU into text using the host's snprintf.
 * parse_gpu_printf_records walks the ring and checks each header, format_gpu_printf_record walks
 * one format string and its argument slots side by side, and print_argument prints a single value.
 * Sizes and offsets in a record are checked against the record before use, and conversions are
 * rebuilt before they reach snprintf, because the contents come from device memory.
 */
#include "server/hw/gpu/gpu_printf_records.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Includes '%' so that "%%" ends at its second character, and 'n' so that it is recognised and can
// be kept away from snprintf.
constexpr std::string_view kConversionEnds = "%cdiouxXeEfgGaAnps";
constexpr std::string_view kFlags = "-+ #0";
constexpr std::size_t kRecordHeaderBytes = sizeof(GpuPrintfRecordHeader);
constexpr std::size_t kSlotHeaderBytes = sizeof(GpuPrintfArgumentHeader);
constexpr std::uint32_t kMaxArgumentBytes = 256;
constexpr std::size_t kMaxFieldDigits = 3;
constexpr const char* kCorrupt = "Corrupt printf buffer data - aborting";
constexpr const char* kOverflow = "Printf buffer overflow";

// Little-endian value of up to 8 bytes, zero-extended.
std::uint64_t read_value(const std::uint8_t* bytes, std::size_t size) {
  // Starting from zero is what extends values shorter than 8 bytes.
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, size < 8 ? size : 8);
  return value;
}

// The conversion as the host's printf may take it from a record the GPU wrote:
// flags, a width and a precision of at most three digits each, and the
// conversion character. Length modifiers and '*' (which would ask for an
// argument the host does not pass) are dropped.
std::string safe_conversion_text(std::string_view conversion_text) {
  // Needs at least '%' and a conversion character. For example "%-08.3lld" becomes "%-08.3d": the
  // flags, 8 and .3 are kept, and both 'l' are skipped because only the last character is
  // appended.
  std::string out = "%";
  std::size_t i = 1;
  const std::size_t end = conversion_text.size() - 1;
  while (i < end && kFlags.find(conversion_text[i]) != std::string_view::npos) out += conversion_text[i++];
  auto digits = [&] {
    std::size_t kept = 0;
    // Surplus digits are consumed but not kept, so "%12345d" becomes "%123d" and a record cannot
    // demand a huge output.
    for (; i < end && conversion_text[i] >= '0' && conversion_text[i] <= '9'; ++i)
      if (kept++ < kMaxFieldDigits) out += conversion_text[i];
  };
  digits();
  if (i < end && conversion_text[i] == '.') {
    out += conversion_text[i++];
    digits();
  }
  out += conversion_text.back();
  return out;
}

template <class T>
std::string print_one(const std::string& conversion_text, T value) {
  // The first call only measures; the second writes n characters plus the terminator, which lands
  // on the string's own closing null.
  const int n = std::snprintf(nullptr, 0, conversion_text.c_str(), value);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, conversion_text.c_str(), value);
  return text;
}

std::string print_argument(std::string_view conversion_text, const std::uint8_t* value, std::uint32_t size) {
  const char conversion = conversion_text.back();
  const std::string printable = safe_conversion_text(conversion_text);
  switch (conversion) {
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G': {
      double number = 0;
      // A 4-byte value is a float and must be widened, since a variadic call takes floating-point
      // arguments as double.
      if (size == 4) {
        float f = 0;
        std::memcpy(&f, value, sizeof f);
        number = f;
      } else {
        const std::uint64_t bits = read_value(value, size);
        std::memcpy(&number, &bits, sizeof number);
      }
      return print_one(printable, number);
    }
    case 'c':
    case 'd':
    case 'i':
      // The rebuilt conversion has no length modifier, so the argument has to be exactly an int.
      return print_one(printable,
                       static_cast<int>(static_cast<std::uint32_t>(read_value(value, size))));
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return print_one(printable, static_cast<std::uint32_t>(read_value(value, size)));
    case 'p':
      return print_one(printable, reinterpret_cast<void*>(static_cast<std::uintptr_t>(
                                      static_cast<std::uint32_t>(read_value(value, size)))));
    case 's':
      // The value may lack a terminating null, so the length is capped at the slot's size and the
      // temporary string supplies the null.
      return print_one(printable, std::string(reinterpret_cast<const char*>(value),
                                              strnlen(reinterpret_cast<const char*>(value), size))
                                      .c_str());
    default:
      // Reached by 'n', which would make printf write through a pointer; its text is returned
      // unprinted instead.
      return std::string(conversion_text);
  }
}

}  // namespace

GpuPrintfRecordHeader gpu_printf_record_header(const GpuPrintfRecord& record) {
  GpuPrintfRecordHeader header;
  std::memcpy(&header, record.data(), sizeof header);
  return header;
}

bool format_gpu_printf_record(const GpuPrintfRecord& record, std::string& text) {
  text.clear();
  const std::size_t start = kRecordHeaderBytes + gpu_printf_record_header(record).format_offset;
  // An offset of 248 or more puts the text past the 256-byte record; that yields an empty text and
  // does not count as corruption.
  if (start >= record.size()) return true;
  const auto* chars = reinterpret_cast<const char*>(record.data() + start);
  // Stops at the record's end if the format has no terminating null.
  const std::string_view format(chars, strnlen(chars, record.size() - start));
  std::size_t slot = kRecordHeaderBytes;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) break;
    text.append(format.substr(i, percent - i));
    const std::size_t end = format.find_first_of(kConversionEnds, percent + 1);
    if (end == std::string_view::npos) {
      // An unfinished conversion at the end is copied literally by the final append.
      i = percent;
      break;
    }
    const std::string_view conversion_text = format.substr(percent, end - percent + 1);
    i = end + 1;
    // "%%" prints one percent sign and uses up no argument slot.
    if (format[end] == '%') {
      text += '%';
      continue;
    }
    // The preset size of 257 exceeds the limit, so a slot header that would not fit in the record
    // takes the corrupt path below without being read.
    GpuPrintfArgumentHeader argument{.size = kMaxArgumentBytes + 1, .reserved = 0};
    if (slot + kSlotHeaderBytes <= record.size()) std::memcpy(&argument, record.data() + slot, sizeof argument);
    const std::uint32_t size = argument.size;
    if (size > kMaxArgumentBytes || slot + kSlotHeaderBytes + size > record.size()) {
      // Replaces the text formatted so far, so the caller sees only the corruption message.
      text = kCorrupt;
      return false;
    }
    text += print_argument(conversion_text, record.data() + slot + kSlotHeaderBytes, size);
    // Slots are packed without padding: after a 4-byte argument at 8, the next slot header is at
    // 20.
    slot += kSlotHeaderBytes + size;
  }
  if (i < format.size()) text.append(format.substr(i));
  return true;
}

std::vector<std::string> parse_gpu_printf_records(const GpuPrintfRecordReader& read,
                                                  std::uint32_t from, std::uint32_t to,
                                                  std::uint32_t length) {
  std::vector<std::string> texts;
  // False once the parse must stop.
  auto parse_range = [&](std::uint32_t begin, std::uint32_t end) {
    // A trailing piece shorter than 256 bytes is never read as a record.
    for (std::uint32_t offset = begin; offset + kGpuPrintfRecordBytes <= end;
         offset += kGpuPrintfRecordBytes) {
      GpuPrintfRecord record{};
      if (!read(offset, record)) return false;
      const GpuPrintfRecordHeader header = gpu_printf_record_header(record);
      if (header.marker != kGpuPrintfMarker || header.format_offset >= kGpuPrintfRecordBytes) return false;
      // Offset 0 marks a record the writer had no room for; it has no text to format, but the
      // records after it are still read.
      if (header.format_offset == 0) {
        texts.emplace_back(kOverflow);
        continue;
      }
      std::string text;
      const bool formatted = format_gpu_printf_record(record, text);
      // Stored before the check so that the corruption message is also returned.
      texts.push_back(std::move(text));
      if (!formatted) return false;
    }
    return true;
  };
  // With from 65024, to 512 and length 65536, the records at 65024 and 65280 are read, then those
  // at 0 and 256. Equal offsets read nothing, and the second stretch is skipped if the first one
  // stopped early.
  if (from <= to) {
    parse_range(from, to);
  } else if (parse_range(from, length)) {
    parse_range(0, to);
  }
  return texts;
}
