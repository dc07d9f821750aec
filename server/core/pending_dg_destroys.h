// The drive groups deleted since the last relaunch, whose destruction in the
// storage driver waits until the kernels run without their slots: the group
// deletion queues the id, the next completed GPU kick destroys them in order.
//
//   queue_dg_destroy(dg_id);                 // under the service lock
//   ... KickGpuThread(false) ...             // drains the queue after the relaunch
//
// Process-wide (a deletion queued while the GPU thread is down waits for the
// next kick of any service). No lock of its own: every caller holds the
// service lock.
#pragma once

#include <vector>

void queue_dg_destroy(int dg_id);
// The queued ids, oldest first; the queue ends empty.
std::vector<int> take_pending_dg_destroys();
// The queued ids, oldest first, left queued.
const std::vector<int>& pending_dg_destroys();
