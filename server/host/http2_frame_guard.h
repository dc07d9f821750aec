// Checks the bytes a client of another account sends, before gRPC reads
// them: the HTTP/2 preface, then header blocks (HEADERS and its CONTINUATION
// frames) of at most kMaxHeaderBlockBytes, counted from each frame's announced
// length, so a block too long is refused before its bytes pass. gRPC buffers a header string whole before it compares
// the header list with its limit, so a value announced as 1 GiB and sent on
// for ever would grow the server without bound. Not thread-safe: one guard per
// connection.
//
//   Http2FrameGuard guard;
//   if (!guard.Accept(bytes, n)) close the connection;   // else pass them on
#pragma once

#include <cstddef>
#include <cstdint>

class Http2FrameGuard {
 public:
  // Far above the header lists clients build and above gRPC's own limit
  // (8 KiB), so what gRPC answers a large but finite list is unchanged.
  static constexpr std::uint64_t kMaxHeaderBlockBytes = 64 * 1024;

  // Takes the next `length` bytes of the stream; false once they break a
  // bound (and for every later call).
  bool Accept(const char* bytes, std::size_t length);

 private:
  bool AcceptFrameHeader();

  std::size_t preface_seen_ = 0;
  unsigned char header_[9] = {};
  std::size_t header_seen_ = 0;
  std::uint64_t payload_left_ = 0;
  bool in_header_block_ = false;
  std::uint64_t header_block_bytes_ = 0;
  bool refused_ = false;
};
