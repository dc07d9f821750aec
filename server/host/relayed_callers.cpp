/*
 * Maps socket names to callers under one mutex, in a registry built on first use.
 */
#include "server/host/relayed_callers.h"

void RelayedCallers::Record(const std::string& name, const RelayedCaller& caller) {
  AnnotatedLock lock(mutex_);
  callers_[name] = caller;
}

void RelayedCallers::Forget(const std::string& name) {
  AnnotatedLock lock(mutex_);
  callers_.erase(name);
}

std::optional<RelayedCaller> RelayedCallers::Find(const std::string& name) {
  AnnotatedLock lock(mutex_);
  const auto found = callers_.find(name);
  if (found == callers_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later Forget cannot invalidate it.
  return found->second;
}

RelayedCallers& relayed_callers() {
  static RelayedCallers registry;
  return registry;
}
