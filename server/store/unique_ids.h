// Identities of the configuration: time-ordered object uuids for drive, drive
// group and virtual drive records, and the halves of the configuration's own UUID.
//
// Object uuid layout (unsigned 64-bit):
//   63..22  milliseconds since the id epoch (2021-01-01 00:00:00 local time)
//   21..14  0
//   13..6   8 pseudo-random bits
//   5..0    kind tag: 0 physical drive, 1 drive group, 2 virtual drive
//
//   record.set_uuid(generate_unique_id(kUuidTagDriveGroup));
//
// generate_unique_id is safe from any thread: the process-wide generator
// serialises its callers on its own mutex (a leaf lock) and hands out at most
// one id per millisecond, so each id is larger than the one before.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/annotated_mutex.h"

inline constexpr std::uint32_t kUuidTagPhysicalDrive = 0;
inline constexpr std::uint32_t kUuidTagDriveGroup = 1;
inline constexpr std::uint32_t kUuidTagVirtualDrive = 2;

// The id epoch in seconds since 1970, computed once per process.
std::int64_t unique_id_epoch_seconds();

// The system time in 100-nanosecond ticks since 1970-01-01 UTC.
std::int64_t system_time_ticks();

class UniqueIdGenerator {
 public:
  using Clock = std::function<std::int64_t()>;  // system time in 100-ns ticks since 1970

  explicit UniqueIdGenerator(Clock clock = system_time_ticks) : clock_(std::move(clock)) {}

  std::uint64_t next(std::uint32_t tag) DRAVO_EXCLUDES(mutex_);

 private:
  std::int64_t milliseconds_since_epoch() const;

  const Clock clock_;
  AnnotatedMutex mutex_;
  std::int64_t previous_ms_ DRAVO_GUARDED_BY(mutex_) = 0;
};

// A new object uuid from the process-wide generator.
std::uint64_t generate_unique_id(std::uint32_t tag);

// A new configuration UUID half, uniform over [2^61, 2^62].
std::uint64_t random_uuid_part();
