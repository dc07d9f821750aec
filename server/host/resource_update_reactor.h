// The reactors of ListenResourceChange.
//
// ResourceUpdateReactor serves one open stream: every notice the notifier
// pushes is queued and written in order, one write in flight at a time. A
// client that stops reading holds at most kMaxQueuedNotices: beyond that each
// new notice is merged into the last queued one (the union of their kinds,
// ascending), so nothing is lost and memory stays bounded. The
// call ends CANCELLED when the client, a deadline or the server's shutdown
// cancels it, ABORTED "client cancelled" when a write fails, and is finished
// at most once; OnDone unregisters and deletes the reactor.
//
// Lock order: the notifier mutex before the reactor's. The push calls
// OnResourceChange under the notifier mutex; Attach and OnDone reach the
// notifier only with the reactor's mutex released.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/support/server_callback.h>

#include "dravoapi_async.pb.h"
#include "server/base/resource_update_notifier.h"

namespace grpc {
class CallbackServerContext;
}

inline constexpr std::size_t kMaxQueuedNotices = 64;

class ResourceUpdateReactor : public grpc::ServerWriteReactor<dvapi::ResourceChangeInfo>,
                              public ResourceUpdateListener {
 public:
  explicit ResourceUpdateReactor(grpc::CallbackServerContext* context) : context_(context) {}

  // Registers with the notifier; once, right after creation.
  void Attach(std::shared_ptr<ResourceUpdateNotifier> notifier);

  void OnResourceChange(dvapi::ResourceChangeInfo info) override;
  void Cancel() override;

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 protected:
  // The calls into gRPC, apart for tests that complete writes by hand. Each
  // runs with the reactor's mutex held.
  virtual void StartHeadWrite(const dvapi::ResourceChangeInfo* head) { StartWrite(head); }
  virtual void FinishCall(grpc::Status status) { Finish(std::move(status)); }
  // gRPC's last callback has run.
  virtual void Release() { delete this; }

 private:
  // Starts writing the queue's head; the reactor's mutex is held.
  void WriteNext();
  void FinishOnce(grpc::Status status);

  std::mutex mutex_;
  std::deque<dvapi::ResourceChangeInfo>
      queue_;  // guarded by mutex_; head is in flight while writing_

  grpc::CallbackServerContext* const context_;        // not owned
  bool writing_ = false;                              // guarded by mutex_
  bool open_ = true;                                  // guarded by mutex_
  std::shared_ptr<ResourceUpdateNotifier> notifier_;  // guarded by mutex_
};

// Ends a call at once with ABORTED and its message, or with the status given;
// deletes itself when done.
class ResourceUpdateAbortReactor final
    : public grpc::ServerWriteReactor<dvapi::ResourceChangeInfo> {
 public:
  explicit ResourceUpdateAbortReactor(const std::string& message)
      : ResourceUpdateAbortReactor(grpc::Status(grpc::StatusCode::ABORTED, message)) {}
  explicit ResourceUpdateAbortReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};
