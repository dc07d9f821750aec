// Stand-in for the GPU thread's kick until it lands: publishes the pending
// slots as a relaunch would and destroys the queued groups in the driver.
#include <utility>

#include "server/core/dravo_service.h"
#include "server/core/pending_dg_destroys.h"
#include "server/hw/driver/driver_ioctls.h"

namespace {

std::vector<int>& queue() {
  static std::vector<int> ids;
  return ids;
}

}  // namespace

void queue_dg_destroy(int dg_id) { queue().push_back(dg_id); }
std::vector<int> take_pending_dg_destroys() { return std::exchange(queue(), {}); }
const std::vector<int>& pending_dg_destroys() { return queue(); }

void DravoService::KickGpuThread(bool) {
  if (ipc_page_ == nullptr) return;
  ipc_request_version(*ipc_page_);
  ipc_publish_pending(*ipc_page_);
  for (const int dg_id : take_pending_dg_destroys())
    ioctl_dg_destroy(*driver_, static_cast<std::uint32_t>(dg_id));
}
