// The two process-wide objects every singleton accessor relies on: the
// singleton lock (recursive: the consistency-check manager's accessor asks for
// the configuration while holding it) and the shutdown cleaner, the
// RollbackList onto which each singleton pushes its release on first creation.
//
// The entry point creates both before anything else and releases them last;
// test fixtures that build singletons do the same.
//
//   std::lock_guard lock(singleton_lock());
//   if (!instance_) {
//     instance_ = make_store();
//     shutdown_cleaner().Push([] { instance_.reset(); });
//   }
#pragma once

#include <mutex>

#include "server/base/rollback_list.h"

// Creates the cleaner and the lock and publishes them; the first step on the
// cleaner clears the two, so it runs last. Returns 0, or -12 after writing
// "Failed to allocate shutdown cleaner" to standard error.
int create_process_singletons();

// Runs the cleaner (newest first: the singletons' releases in the reverse order
// of their creation, then the clearing of the two) and frees both objects.
void release_process_singletons();

// The published objects. Reaching for one before it is created, or after it is
// released, is a bugcheck.
std::recursive_mutex& singleton_lock();
RollbackList& shutdown_cleaner();
