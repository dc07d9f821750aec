/*
 * Checks that kinds of change recorded by several calls are merged until a push hands them to each
 * registered listener as one notice. A recording listener copies what it is given, so whole
 * notices can be compared afterwards. The last test uses the process-wide instance, which lives
 * from create_process_singletons() to release_process_singletons().
 */
#include "server/host/resource_update_notifier.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/process_singletons.h"

namespace {

struct RecordingListener final : ResourceUpdateListener {
  void OnResourceChange(dvapi::ResourceChangeInfo info) override {
    notices.emplace_back(info.types().begin(), info.types().end());
  }
  void Cancel() override {}
  std::vector<std::vector<int>> notices;
};

TEST(ResourceUpdateNotifier, PushListsEachPendingKindOnceInAscendingOrder) {
  ResourceUpdateNotifier notifier;
  RecordingListener first, second;
  notifier.AddListener(&first);
  notifier.AddListener(&second);
  notifier.NotifyResourceChange({dvapi::DRAVO_CC});
  notifier.NotifyResourceChange({dvapi::DRAVO_VD, dvapi::DRAVO_VD, dvapi::DRAVO_PD});
  notifier.NotifyResourceChange({dvapi::DRAVO_VD, dvapi::DRAVO_DG});
  notifier.PushResourceChanges();
  // Six recorded values, one kind three times and three kinds once, come down to four in a single
  // notice.
  const std::vector<std::vector<int>> expected{{0, 1, 2, 8}};
  EXPECT_EQ(first.notices, expected);
  EXPECT_EQ(second.notices, expected);

  notifier.PushResourceChanges();  // nothing pending: no notice, not an empty one
  EXPECT_EQ(first.notices.size(), 1u);
  // The listeners are locals registered by address and die before the notifier, so they are taken
  // off first.
  notifier.RemoveListener(&first);
  notifier.RemoveListener(&second);
}

TEST(ResourceUpdateNotifier, KindsRecordedWithoutListenersAreDropped) {
  ResourceUpdateNotifier notifier;
  notifier.NotifyResourceChange({dvapi::DRAVO_PD});
  notifier.PushResourceChanges();
  RecordingListener late;
  notifier.AddListener(&late);
  notifier.PushResourceChanges();
  EXPECT_TRUE(late.notices.empty());

  notifier.RemoveListener(&late);
  notifier.RemoveListener(&late);  // not registered: harmless
  notifier.NotifyResourceChange({dvapi::DRAVO_DG});
  notifier.PushResourceChanges();
  EXPECT_TRUE(late.notices.empty());
}

TEST(ResourceUpdateNotifier, InstanceLivesUntilTheShutdownCleanerRuns) {
  ASSERT_EQ(create_process_singletons(), 0);
  // Held weakly, so that the test itself does not keep the instance alive past the release.
  const std::weak_ptr<ResourceUpdateNotifier> first = ResourceUpdateNotifier::GetInstance();
  EXPECT_EQ(first.lock(), ResourceUpdateNotifier::GetInstance());
  EXPECT_FALSE(first.expired());
  release_process_singletons();
  EXPECT_TRUE(first.expired());
}

}  // namespace
