// A small module for the GPU stand-in's tests, registered with the emulated GPU the way a
// compiled module registers itself: kernels by name with their host entry points, and device
// globals with their sizes, one of them a pool as large as the GPU module's biggest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gpu_test {

// Host memory shared with the kernels, registered by the tests.
struct Control {
  std::uint32_t stop;      // kernels of serve() return once it is nonzero
  std::int32_t error;      // serve() writes an injected kernel fault here
  std::uint32_t beats[8];  // serve(): bumped by block first_beat + block index on every poll
};

struct TagLog {
  std::uint32_t count;
  std::uint32_t tags[16];
};

inline constexpr std::size_t kTableWords = 256;
inline constexpr std::size_t kPoolBytes = 136314904;

extern std::uint32_t table[kTableWords];
extern unsigned char pool[kPoolBytes];

// Every thread of the grid stores `value` at its index of the word array at `out`, each block
// after a short sleep, so a later item that sees all of them proves the grid had finished.
void fill(std::uint32_t* out, std::uint32_t value);
// Appends `tag` to the log at `log` after sleeping `delay_ms`.
void append_tag(std::uint64_t log, std::uint32_t tag, std::uint32_t delay_ms);
// Copies the device global `table` to the word array at `out`.
void read_table(std::uint32_t* out);
// Persistent: polls control->stop with back-off until it is nonzero.
void serve(Control* control, std::uint32_t first_beat);

}  // namespace gpu_test
