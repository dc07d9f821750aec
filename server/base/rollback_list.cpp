#include "server/base/rollback_list.h"

#include <utility>

RollbackList::~RollbackList() { Run(); }

void RollbackList::Push(Step step) {
  AnnotatedLock lock(mutex_);
  steps_.push_front(std::move(step));
  ++count_;
}

void RollbackList::Run() {
  AnnotatedLock lock(mutex_);
  for (Step& step : steps_) step();
  steps_.clear();
  count_ = 0;
}

void RollbackList::Dismiss() {
  AnnotatedLock lock(mutex_);
  steps_.clear();
  count_ = 0;
}
