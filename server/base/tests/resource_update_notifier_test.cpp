/*
 * Drives a notifier through recording, pushing and listener removal, and compares what its
 * listeners were handed. NotifyResourceChange only records kinds; delivery waits for
 * PushResourceChanges, which hands over what is pending and clears it. The listeners live on the
 * tests' stacks and are registered by address, so they are removed before they go out of scope.
 */
#include "server/base/resource_update_notifier.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/base/process_singletons.h"
#include "server/hw/tests/log_capture.h"

namespace {

using Kinds = std::vector<dvapi::ResourceType>;

struct RecordingListener final : ResourceUpdateListener {
  void OnResourceChange(dvapi::ResourceChangeInfo info) override {
    notices.emplace_back(info.types().begin(), info.types().end());
  }
  void Cancel() override {}
  std::vector<std::vector<int>> notices;
};

struct PushCase {
  std::vector<Kinds> recorded;  // one NotifyResourceChange call each
  std::vector<int> notice;
};

TEST(ResourceNotifier, PushListsEachPendingKindOnceInAscendingOrder) {
  using namespace dvapi;
  // The first case records VD three times and PD once in four calls, and one push gives the single
  // notice {0, 2}. The second records CC, which is 8, before the others, and still comes out as
  // {0, 1, 2, 8}. The third repeats a kind within one call.
  const PushCase cases[] = {
      {{{DRAVO_VD}, {DRAVO_VD}, {DRAVO_VD}, {DRAVO_PD}}, {0, 2}},
      {{{DRAVO_CC}, {DRAVO_PD}, {DRAVO_DG}, {DRAVO_VD}}, {0, 1, 2, 8}},
      {{{DRAVO_VD, DRAVO_VD, DRAVO_PD}, {DRAVO_CC, DRAVO_DG}}, {0, 1, 2, 8}},
  };
  for (const PushCase& c : cases) {
    ResourceUpdateNotifier notifier;
    RecordingListener first, second;
    notifier.AddListener(&first);
    notifier.AddListener(&second);
    for (const Kinds& kinds : c.recorded) notifier.NotifyResourceChange(kinds);
    notifier.PushResourceChanges();
    EXPECT_EQ(first.notices, std::vector<std::vector<int>>{c.notice});
    EXPECT_EQ(second.notices, first.notices);

    notifier.PushResourceChanges();  // nothing pending: no notice, not an empty one
    EXPECT_EQ(first.notices.size(), 1u);
    notifier.RemoveListener(&first);
    notifier.RemoveListener(&second);
  }
}

TEST(ResourceNotifier, KindsRecordedWithoutListenersAreDropped) {
  ResourceUpdateNotifier notifier;
  notifier.NotifyResourceChange({dvapi::DRAVO_PD});
  notifier.PushResourceChanges();
  RecordingListener late;
  notifier.AddListener(&late);
  // The kind recorded earlier must be gone by now, or this push would hand the late listener a
  // change from before its registration.
  notifier.PushResourceChanges();
  EXPECT_TRUE(late.notices.empty());
  notifier.RemoveListener(&late);
}

TEST(ResourceNotifier, RegistrationIsLoggedAndRemovalOfAStrangerChangesNothing) {
  hw_test::LogCapture log;
  ResourceUpdateNotifier notifier;
  RecordingListener listener, stranger;
  notifier.AddListener(&listener);
  notifier.RemoveListener(&stranger);
  notifier.NotifyResourceChange({dvapi::DRAVO_DG});
  notifier.PushResourceChanges();
  EXPECT_EQ(listener.notices, (std::vector<std::vector<int>>{{1}}));
  notifier.RemoveListener(&listener);
  notifier.NotifyResourceChange({dvapi::DRAVO_DG});
  notifier.PushResourceChanges();
  EXPECT_EQ(listener.notices.size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug [ResourceUpdateNotifier] Listener added.",
                                                   "debug [ResourceUpdateNotifier] Listener removed.",
                                                   "debug [ResourceUpdateNotifier] Listener removed."}));
}

// A listener whose delivery blocks until the test lets it go.
struct BlockingListener final : ResourceUpdateListener {
  // Good for one delivery only: a promise can be set once, so a second call would throw at
  // set_value. The count goes up before that and would show it.
  void OnResourceChange(dvapi::ResourceChangeInfo) override {
    ++calls;
    entered.set_value();
    proceed.get_future().wait();
  }
  void Cancel() override {}
  std::atomic<int> calls{0};
  std::promise<void> entered, proceed;
};

TEST(ResourceNotifier, NoCallReachesAListenerOnceRemoveListenerReturned) {
  ResourceUpdateNotifier notifier;
  BlockingListener listener;
  notifier.AddListener(&listener);
  notifier.NotifyResourceChange({dvapi::DRAVO_PD});
  std::thread pusher([&] { notifier.PushResourceChanges(); });
  listener.entered.get_future().wait();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    notifier.RemoveListener(&listener);
    removed = true;
  });
  // The pause gives the remover time to return too early. It can miss a fault on a slow machine
  // but never fails a correct notifier: the delivery is still blocked, so removed stays false
  // however late the thread starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed) << "RemoveListener returned while a push was calling the listener";
  listener.proceed.set_value();
  remover.join();
  pusher.join();

  notifier.NotifyResourceChange({dvapi::DRAVO_VD});
  notifier.PushResourceChanges();
  EXPECT_EQ(listener.calls, 1);
}

TEST(ResourceNotifier, InstanceLivesUntilTheShutdownCleanerRuns) {
  ASSERT_EQ(create_process_singletons(), 0);
  const std::weak_ptr<ResourceUpdateNotifier> first = ResourceUpdateNotifier::GetInstance();
  // Both shared pointers here are temporaries that end with the statement. A strong reference kept
  // in the test would hold the instance past the cleaner and fail the last check.
  EXPECT_EQ(first.lock(), ResourceUpdateNotifier::GetInstance());
  EXPECT_FALSE(first.expired());
  release_process_singletons();
  EXPECT_TRUE(first.expired());
}

}  // namespace
