/*
 * Tracks a client's HTTP/2 stream just closely enough to find each frame header. Accept consumes
 * the preface, then alternates between collecting a frame header and skipping the payload it
 * announces, keeping its place in the members so that a chunk may end at any byte.
 * AcceptFrameHeader sets the payload to skip and totals the header block.
 */
#include "server/host/http2_frame_guard.h"

#include <algorithm>
#include <cstring>

namespace {

// The array's closing NUL is not part of the preface, hence 24 bytes.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kPrefaceBytes = sizeof kPreface - 1;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kPushPromise = 0x5;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4;

}  // namespace

bool Http2FrameGuard::Accept(const char* bytes, std::size_t length) {
  while (length > 0 && !refused_) {
    if (preface_seen_ < kPrefaceBytes) {
      const std::size_t n = std::min(length, kPrefaceBytes - preface_seen_);
      // Compares just what has arrived, so a wrong first byte is refused without waiting for the
      // rest.
      refused_ = std::memcmp(bytes, kPreface + preface_seen_, n) != 0;
      preface_seen_ += n;
      bytes += n;
      length -= n;
    } else if (payload_left_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, payload_left_));
      payload_left_ -= n;
      bytes += n;
      length -= n;
    } else {
      const std::size_t n = std::min(length, sizeof header_ - header_seen_);
      std::memcpy(header_ + header_seen_, bytes, n);
      header_seen_ += n;
      bytes += n;
      length -= n;
      if (header_seen_ == sizeof header_) {
        header_seen_ = 0;
        refused_ = !AcceptFrameHeader();
      }
    }
  }
  return !refused_;
}

bool Http2FrameGuard::AcceptFrameHeader() {
  // A big-endian 24-bit length: bytes 00 40 00 give 16384.
  const std::uint32_t length = (std::uint32_t{header_[0]} << 16) | (header_[1] << 8) | header_[2];
  const std::uint8_t type = header_[3], flags = header_[4];
  payload_left_ = length;
  if (type == kHeaders || type == kPushPromise) {
    in_header_block_ = true;
    header_block_bytes_ = 0;
  } else if (type != kContinuation) {
    return true;
  }
  if (!in_header_block_) return true;  // a stray CONTINUATION: gRPC refuses it itself
  // At 16384 bytes a frame, HEADERS and three CONTINUATIONs total 65536 and pass; one byte more is
  // refused.
  header_block_bytes_ += length;
  if (header_block_bytes_ > kMaxHeaderBlockBytes) return false;
  if (flags & kEndHeaders) in_header_block_ = false;
  return true;
}
