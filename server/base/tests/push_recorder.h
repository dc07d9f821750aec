// A listener that keeps the kinds of every notice pushed to it, in order, for
// tests of who publishes what.
//
//   PushRecorder recorder;
//   notifier->AddListener(&recorder);
//   ... publish; notifier->PushResourceChanges() ...
//   notifier->RemoveListener(&recorder);
#pragma once

#include <vector>

#include "server/base/resource_update_notifier.h"

struct PushRecorder final : ResourceUpdateListener {
  void OnResourceChange(dvapi::ResourceChangeInfo info) override {
    for (const int type : info.types()) types.push_back(type);
  }
  void Cancel() override {}
  std::vector<int> types;
};
