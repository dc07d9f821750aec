/*
 * Builds time-ordered 64-bit ids and random UUID halves. An id starts from a clock reading that is
 * made relative to the local-time epoch, then forced past the last value issued under the
 * generator's mutex, and finally packed with random bits and a kind tag. Order rests on the
 * milliseconds alone. The UUID halves share no state with the generator.
 */
#include "server/store/unique_ids.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>

#include <spdlog/spdlog.h>

#include "platform/win32_perf_counter.h"
#include "server/hw/sys/system_utils.h"

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMillisecond = 10'000;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// mktime reads these fields as local time, so the result depends on the host's time zone.
std::int64_t compute_id_epoch() {
  std::tm epoch{};
  epoch.tm_year = 2021 - 1900;
  epoch.tm_mon = 0;
  epoch.tm_mday = 1;
  epoch.tm_isdst = 0;
  return static_cast<std::int64_t>(std::mktime(&epoch));
}

// Nanoseconds within the performance counter's current second, rounded. When
// the counter cannot be read (a zero frequency would divide by zero) the
// system clock's nanoseconds within its second stand in, so the random bits
// still vary from call to call.
unsigned random_seed() {
  plat::LARGE_INTEGER frequency{}, counter{};
  bool usable = true;
  if (!plat::QueryPerformanceFrequency(&frequency)) {
    spdlog::error("QueryPerformanceFrequency failed: {}", 0);
    usable = false;
  }
  if (!plat::QueryPerformanceCounter(&counter)) {
    spdlog::error("QueryPerformanceCounter failed: {}", 0);
    usable = false;
  }
  if (!usable || frequency.QuadPart <= 0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() %
                                 kNanosecondsPerSecond);
  }
  const auto f = static_cast<unsigned __int128>(frequency.QuadPart);
  const auto c = static_cast<unsigned __int128>(counter.QuadPart);
  // Taking the remainder first drops whole seconds: at 10,000,000 Hz, a count of 25,000,003 leaves
  // 5,000,003 and gives 500,000,300.
  const auto n = static_cast<std::uint64_t>(((c % f) * kNanosecondsPerSecond + f / 2) / f);
  // From 2 GHz upwards, rounding can reach a full second, which wraps to 0.
  return static_cast<unsigned>(n < kNanosecondsPerSecond ? n : n - kNanosecondsPerSecond);
}

}  // namespace

std::int64_t unique_id_epoch_seconds() {
  static const std::int64_t epoch = compute_id_epoch();
  return epoch;
}

std::int64_t system_time_ticks() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t UniqueIdGenerator::milliseconds_since_epoch() const {
  return (clock_() - unique_id_epoch_seconds() * kTicksPerSecond) / kTicksPerMillisecond;
}

std::uint64_t UniqueIdGenerator::next(std::uint32_t tag) {
  AnnotatedLock lock(mutex_);
  std::int64_t ms = milliseconds_since_epoch();
  // Waits only on an equal reading, holding the lock so that other callers queue behind it.
  while (ms == previous_ms_) {
    sleep_milliseconds(1);
    ms = milliseconds_since_epoch();
  }
  // A clock set back must not repeat an earlier id: count on from the last one.
  if (ms < previous_ms_) ms = previous_ms_ + 1;
  previous_ms_ = ms;
  std::srand(random_seed());
  const auto random_bits = static_cast<std::uint64_t>(std::rand() & 0xFF);
  // The low fields total at most 16383, below one millisecond step of 4194304, so they cannot
  // upset the order. Millisecond 1, random 255 and tag 2 give 4210626; a tag of 64 would wrap to
  // 0.
  return (static_cast<std::uint64_t>(ms) << 22) + (random_bits << 6) + (tag & 0x3F);
}

std::uint64_t generate_unique_id(std::uint32_t tag) {
  static UniqueIdGenerator generator;
  return generator.next(tag);
}

std::uint64_t random_uuid_part() {
  std::random_device source;
  std::mt19937_64 engine(source());
  // Both bounds are inclusive, and the top bit stays clear.
  std::uniform_int_distribution<std::uint64_t> half(std::uint64_t{1} << 61, std::uint64_t{1} << 62);
  return half(engine);
}
