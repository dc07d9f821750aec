/*
 * Serves the asynchronous API and runs the thread that has the notifier push pending changes. Both
 * calls check for an administrator before anything else. Stream admission and shutdown exclude
 * each other through mutex_, so a stream is either attached before accepting_ drops or turned
 * away.
 */
#include "server/host/async_api_service.h"

#include <chrono>
#include <utility>

#include "server/base/bugcheck.h"
#include "server/core/dravo_service.h"
#include "server/base/resource_update_notifier.h"
#include "server/host/administrator_check.h"
#include "server/host/resource_update_reactor.h"

DravoAsyncAPIService::DravoAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                           std::shared_ptr<DravoService> core)
    : notifier_(std::move(notifier)), core_(std::move(core)) {}

DravoAsyncAPIService::~DravoAsyncAPIService() = default;

int DravoAsyncAPIService::Initialize() {
  if (running_) bugcheck_failed("DravoAsyncAPIService::Initialize", __LINE__);
  AnnotatedLock lock(mutex_);
  running_ = true;
  accepting_ = true;
  {
    AnnotatedLock tick(tick_mutex_);
    // Clears what an earlier Shutdown left, or the new thread would stop after its first push.
    stopping_ = false;
  }
  notifier_thread_ = std::thread(&DravoAsyncAPIService::NotifierThread, this);
  return 0;
}

void DravoAsyncAPIService::Shutdown() {
  AnnotatedLock lock(mutex_);
  accepting_ = false;
  // Makes a second Shutdown, or one without Initialize, return before the join, which throws on a
  // thread that is not running.
  if (!running_.exchange(false)) return;
  {
    AnnotatedLock tick(tick_mutex_);
    // Set under tick_mutex_ so that it cannot fall between the thread's check and its wait; the
    // wake-up would be lost and the join would last until the next tick.
    stopping_ = true;
  }
  tick_wake_.notify_all();
  notifier_thread_.join();
}

void DravoAsyncAPIService::NotifierThread() {
  for (;;) {
    // Runs without tick_mutex_, and the first push comes at once. A stop set during a push is seen
    // right after it, before any wait.
    notifier_->PushResourceChanges();
    const auto next_push = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    AnnotatedLock tick(tick_mutex_);
    // The loop goes back to waiting after a spurious wake-up, so pushes stay at least a second
    // apart.
    while (!stopping_ && std::chrono::steady_clock::now() < next_push)
      tick.wait_until(tick_wake_, next_push);
    if (stopping_) return;
  }
}

grpc::ServerWriteReactor<dvapi::ResourceChangeInfo>* DravoAsyncAPIService::ListenResourceChange(
    grpc::CallbackServerContext* context, const dvapi::Void*) {
  // A refused call still needs a reactor to carry its status to the client, so null is not
  // returned.
  if (grpc::Status refused = require_administrator(*context); !refused.ok())
    return new ResourceUpdateAbortReactor(std::move(refused));
  AnnotatedLock lock(mutex_);
  if (!accepting_) return new ResourceUpdateAbortReactor("service is closing");
  auto* reactor = new ResourceUpdateReactor(context);
  reactor->Attach(notifier_);
  return reactor;
}

grpc::ServerUnaryReactor* DravoAsyncAPIService::ManagedResources(
    grpc::CallbackServerContext* context, const dvapi::Void*, dvapi::ManagedResourcesInfo* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  grpc::Status status = require_administrator(*context);
  // After a refusal the core is not asked and the reply stays untouched, but Finish runs on both
  // paths, since the call stays open without it.
  if (status.ok()) core_->ManagedResources(*reply);
  reactor->Finish(std::move(status));
  return reactor;
}
