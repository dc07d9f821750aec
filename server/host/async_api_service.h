// DravoAsyncAPIService: the asynchronous API (DravoAsyncAPI) on gRPC's
// callback interface, and the notifier thread that pushes the pending
// resource changes once a second.
//
//   auto async = std::make_unique<DravoAsyncAPIService>(notifier, core);
//   async->Initialize();   // thread running, streams accepted
//   ...                    // registered with the gRPC server
//   async->Shutdown();     // before destruction: joins the thread
//
// Unlike the public and private services it holds the core strongly.
// Lock order: mutex_ before tick_mutex_ and the notifier mutex; the notifier
// thread never takes mutex_, so Shutdown may join it while holding mutex_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "dravoapi_async_service.grpc.pb.h"
#include "platform/annotated_mutex.h"

class DravoService;
class ResourceUpdateNotifier;

class DravoAsyncAPIService final
    : public dvapi::DravoAsyncAPI::WithCallbackMethod_ListenResourceChange<
          dvapi::DravoAsyncAPI::WithCallbackMethod_ManagedResources<
              dvapi::DravoAsyncAPI::Service>> {
 public:
  DravoAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                       std::shared_ptr<DravoService> core);
  ~DravoAsyncAPIService() override;

  // Starts the notifier thread and accepts streams; 0. A second call is a bugcheck.
  int Initialize();
  // Refuses new streams, wakes the notifier thread and joins it.
  void Shutdown();

  grpc::ServerWriteReactor<dvapi::ResourceChangeInfo>* ListenResourceChange(
      grpc::CallbackServerContext* context, const dvapi::Void* request) override;
  grpc::ServerUnaryReactor* ManagedResources(grpc::CallbackServerContext* context,
                                             const dvapi::Void* request,
                                             dvapi::ManagedResourcesInfo* reply) override;

 private:
  void NotifierThread();

  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  const std::shared_ptr<DravoService> core_;
  // Starting, joining and the stream admissions take mutex_.
  AnnotatedMutex mutex_;
  std::thread notifier_thread_ DRAVO_GUARDED_BY(mutex_);
  std::atomic<bool> running_{false};
  std::atomic<bool> accepting_{false};
  // The notifier thread waits a second between pushes on tick_wake_, which
  // Shutdown signals.
  AnnotatedMutex tick_mutex_;
  std::condition_variable tick_wake_;
  bool stopping_ DRAVO_GUARDED_BY(tick_mutex_) = false;
};
