/*
 * Keeps, per account, the last admitted time and the number of refusals withheld since.
 */
#include "server/host/refusal_log_throttle.h"

bool RefusalLogThrottle::admit(const std::string& account, Clock::time_point now,
                               std::uint64_t& suppressed) {
  AnnotatedLock lock(mutex_);
  const auto [entry, first] = accounts_.try_emplace(account, Account{now, 0});
  Account& seen = entry->second;
  // With a 10 s interval, a refusal after 9 s is withheld, one after exactly 10 s admitted.
  if (!first && now - seen.logged < interval_) {
    ++seen.suppressed;
    return false;
  }
  suppressed = first ? 0 : seen.suppressed;
  seen = Account{now, 0};
  return true;
}
