/*
 * Keeps the ids in one function-local static vector, appended to by queueing and exchanged for an
 * empty one by taking.
 */
#include "server/core/pending_dg_destroys.h"

#include <utility>

namespace {

std::vector<int>& queue() {
  static std::vector<int> ids;
  return ids;
}

}  // namespace

void queue_dg_destroy(int dg_id) { queue().push_back(dg_id); }

std::vector<int> take_pending_dg_destroys() { return std::exchange(queue(), {}); }

const std::vector<int>& pending_dg_destroys() { return queue(); }
