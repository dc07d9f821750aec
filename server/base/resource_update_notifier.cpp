/*
 * Gathers changed resource kinds in a set and delivers them to the registered listeners.
 * Recording, delivery and clearing share one mutex, so a kind recorded during a push waits for the
 * next one. A second mutex guards only the creation and release of the shared instance.
 */
#include "server/base/resource_update_notifier.h"

#include <spdlog/spdlog.h>

#include "server/base/process_singletons.h"

namespace {

AnnotatedMutex instance_mutex;
std::shared_ptr<ResourceUpdateNotifier> instance DRAVO_GUARDED_BY(instance_mutex);

}  // namespace

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::GetInstance() {
  AnnotatedLock lock(instance_mutex);
  if (!instance) {
    instance = std::make_shared<ResourceUpdateNotifier>();
    shutdown_cleaner().Push([] {
      // The step runs later, from the cleaner, when GetInstance's own lock is gone, so it takes
      // the mutex itself.
      AnnotatedLock release_lock(instance_mutex);
      instance.reset();
    });
  }
  return instance;
}

void ResourceUpdateNotifier::NotifyResourceChange(const std::vector<dvapi::ResourceType>& types) {
  AnnotatedLock lock(mutex_);
  // The set merges repeats: kinds 3, 1, 3 are kept as 1, 3.
  pending_.insert(types.begin(), types.end());
}

void ResourceUpdateNotifier::PushResourceChanges() {
  AnnotatedLock lock(mutex_);
  if (pending_.empty()) return;
  dvapi::ResourceChangeInfo info;
  for (const int type : pending_) info.add_types(static_cast<dvapi::ResourceType>(type));
  // Calling out under the mutex makes RemoveListener wait for a push in progress.
  for (ResourceUpdateListener* listener : listeners_) listener->OnResourceChange(info);
  // Kinds recorded while nobody listens are dropped all the same.
  pending_.clear();
}

void ResourceUpdateNotifier::AddListener(ResourceUpdateListener* listener) {
  AnnotatedLock lock(mutex_);
  listeners_.insert(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::RemoveListener(ResourceUpdateListener* listener) {
  AnnotatedLock lock(mutex_);
  listeners_.erase(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener removed.");
}

std::size_t ResourceUpdateNotifier::ListenerCount() {
  AnnotatedLock lock(mutex_);
  return listeners_.size();
}
