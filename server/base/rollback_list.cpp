#include "server/base/rollback_list.h"

#include <utility>

RollbackList::~RollbackList() { Run(); }

void RollbackList::Push(Step step) {
  AnnotatedLock lock(mutex_);
  steps_.push_front(std::move(step));
  ++count_;
}

// The steps run outside the mutex: they take locks of their own (the
// singletons' lock), and Push is called under those.
void RollbackList::Run() {
  std::list<Step> steps;
  {
    AnnotatedLock lock(mutex_);
    steps.swap(steps_);
    count_ = 0;
  }
  for (Step& step : steps) step();
}

void RollbackList::Dismiss() {
  AnnotatedLock lock(mutex_);
  steps_.clear();
  count_ = 0;
}
