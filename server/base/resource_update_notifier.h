// ResourceUpdateNotifier: which kinds of managed resources changed since the
// last push, handed once a second to every listener of the asynchronous API.
//
// Publishers record kinds with NotifyResourceChange from any thread and under
// any lock: it takes only the notifier's mutex, briefly, and never calls out.
// The notifier thread calls PushResourceChanges, which delivers one notice
// with every pending kind (each once, ascending) to each listener while
// holding the mutex, then forgets the kinds:
//
//   ResourceUpdateNotifier::GetInstance()->NotifyResourceChange({dvapi::DRAVO_PD});
//
// Lock order: the notifier mutex before any listener's own mutex. A listener
// never registers, unregisters or calls back into the notifier while holding
// its own mutex; once RemoveListener has returned, it is never called again.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <vector>

#include "dravoapi_async.pb.h"
#include "platform/annotated_mutex.h"

// One receiver of change notices; it registers itself and must unregister
// before it is destroyed (the notifier does not own it).
class ResourceUpdateListener {
 public:
  // Called under the notifier mutex with the listener's own copy: queue and return.
  virtual void OnResourceChange(dvapi::ResourceChangeInfo info) = 0;
  // Asks the listener's call to end on the server side; the notifier never calls it.
  virtual void Cancel() = 0;

 protected:
  ~ResourceUpdateListener() = default;
};

class ResourceUpdateNotifier {
 public:
  // The process-wide instance, created on first use.
  static std::shared_ptr<ResourceUpdateNotifier> GetInstance();

  void NotifyResourceChange(const std::vector<dvapi::ResourceType>& types) DRAVO_EXCLUDES(mutex_);
  // Sends the pending kinds to every listener; nothing when none are pending.
  void PushResourceChanges() DRAVO_EXCLUDES(mutex_);
  void AddListener(ResourceUpdateListener* listener) DRAVO_EXCLUDES(mutex_);
  void RemoveListener(ResourceUpdateListener* listener) DRAVO_EXCLUDES(mutex_);
  std::size_t ListenerCount() DRAVO_EXCLUDES(mutex_);

 private:
  AnnotatedMutex mutex_;
  std::set<ResourceUpdateListener*> listeners_ DRAVO_GUARDED_BY(mutex_);
  std::set<int> pending_ DRAVO_GUARDED_BY(mutex_);  // ResourceType values
};
