// The callers of the connections the guest relay carries (guest_relay.h),
// by the name of the local socket gRPC sees as each one's peer: a call on the
// guest server finds the account and the address it came from, as a call on
// the administrators' server does through connection_callers.h. A name is
// never given twice in a process. Thread-safe.
//
//   relayed_callers().Record(name, {"ipv4:127.0.0.1:40000", caller});
//   std::optional<RelayedCaller> found = relayed_callers().Find(name);   // in a call
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/annotated_mutex.h"
#include "server/host/caller_identity.h"

struct RelayedCaller {
  std::string peer;  // the client's address as gRPC would name it
  Caller caller;
};

class RelayedCallers {
 public:
  void Record(const std::string& name, const RelayedCaller& caller) DRAVO_EXCLUDES(mutex_);
  void Forget(const std::string& name) DRAVO_EXCLUDES(mutex_);
  std::optional<RelayedCaller> Find(const std::string& name) DRAVO_EXCLUDES(mutex_);

 private:
  AnnotatedMutex mutex_;
  std::map<std::string, RelayedCaller> callers_ DRAVO_GUARDED_BY(mutex_);
};

// The process's one registry, which the guest relay fills.
RelayedCallers& relayed_callers();
