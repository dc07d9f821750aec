/*
 * Carries change notices from the notifier to one gRPC stream: OnResourceChange queues them,
 * WriteNext sends the head, and OnWriteDone removes it and starts the next. The mutex guards the
 * queue and flags; once open_ turns false, no new notice is queued and no further write starts.
 */
#include "server/host/resource_update_reactor.h"

#include <set>
#include <utility>

#include <grpcpp/server_context.h>

void ResourceUpdateReactor::Attach(std::shared_ptr<ResourceUpdateNotifier> notifier) {
  {
    std::lock_guard lock(mutex_);
    notifier_ = notifier;
  }
  notifier->AddListener(this);
}

namespace {

// Adds the kinds of `info` to `into`, keeping each kind once, ascending.
void merge_notice(const dvapi::ResourceChangeInfo& info, dvapi::ResourceChangeInfo& into) {
  std::set<int> kinds(into.types().begin(), into.types().end());
  kinds.insert(info.types().begin(), info.types().end());
  into.clear_types();
  for (const int kind : kinds) into.add_types(static_cast<dvapi::ResourceType>(kind));
}

}  // namespace

void ResourceUpdateReactor::OnResourceChange(dvapi::ResourceChangeInfo info) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  // Invariant: a full queue's last notice is never the head being written.
  static_assert(kMaxQueuedNotices >= 2);
  // With 64 notices queued, a 65th is folded into the 64th and the size stays 64.
  if (queue_.size() >= kMaxQueuedNotices) {
    merge_notice(info, queue_.back());
    return;
  }
  queue_.push_back(std::move(info));
  if (!writing_) WriteNext();
}

void ResourceUpdateReactor::Cancel() { context_->TryCancel(); }

void ResourceUpdateReactor::WriteNext() {
  writing_ = true;
  // The head stays queued until OnWriteDone because the write uses it by pointer; push_back on a
  // deque leaves that element in place.
  StartHeadWrite(&queue_.front());
}

void ResourceUpdateReactor::OnWriteDone(bool ok) {
  std::lock_guard lock(mutex_);
  writing_ = false;
  if (ok) {
    queue_.pop_front();
    if (open_ && !queue_.empty()) WriteNext();
    return;
  }
  FinishOnce(grpc::Status(grpc::StatusCode::ABORTED, "client cancelled"));
}

void ResourceUpdateReactor::OnCancel() {
  std::lock_guard lock(mutex_);
  FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, ""));
}

// A failed write and a cancellation can both arrive; the first sets the status. The caller holds
// the mutex.
void ResourceUpdateReactor::FinishOnce(grpc::Status status) {
  if (!open_) return;
  open_ = false;
  FinishCall(std::move(status));
}

void ResourceUpdateReactor::OnDone() {
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
    open_ = false;
    notifier = std::move(notifier_);
  }
  if (notifier) notifier->RemoveListener(this);
  // Must come last: by default it deletes this object, mutex included.
  Release();
}
