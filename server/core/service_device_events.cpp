// The device-event thread's events: the service lock, and the hand-over to
// DeviceEventHandler once the service has started; before that they are only
// logged.
#include <string>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/kernel_event.h"

namespace {

// Cuts every trailing character found in `characters`: "abc \r\n" with " \t\r\n" becomes "abc".
// When nothing else is left, find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
// text is erased; empty text stays empty.
std::string without_trailing(std::string text, const char* characters) {
  text.erase(text.find_last_not_of(characters) + 1);
  return text;
}

}  // namespace

void DravoService::handle_disk_added(const std::string& path) {
  spdlog::debug("{}: {}", "DravoService::handle_disk_added", path);
  ServiceLock lock(service_mutex_);
  // `steps_` is reached only after started() holds, under the same lock; an earlier event is not
  // queued for later.
  if (readiness_.started()) steps_->device_events.disk_added(path);
}

void DravoService::handle_disk_removed(const std::string& path) {
  spdlog::debug("{}: {}", "DravoService::handle_disk_removed", path);
  ServiceLock lock(service_mutex_);
  if (readiness_.started()) steps_->device_events.disk_removed(path);
}

void DravoService::handle_nvme_subsys_added(const std::string& raw_identity) {
  const std::string identity = without_trailing(raw_identity, " \t\r\n");
  ServiceLock lock(service_mutex_);
  spdlog::debug("{}: {}", "DravoService::handle_nvme_subsys_added", identity);
  if (readiness_.started()) steps_->device_events.nvme_subsys_added(identity);
}

// Only spaces are trimmed here, while the subsystem identity above also loses tabs and line ends.
void DravoService::HandleKernelEvent(std::int32_t kind, const std::string& raw_name) {
  const std::string name = without_trailing(raw_name, " ");
  ServiceLock lock(service_mutex_);
  // I/O activity skips the log line but is still handed over below.
  if (kind != KE_IO_ACTIVITY) spdlog::info("dravo event {} nqn {}", kind, name);
  if (readiness_.started()) steps_->device_events.kernel_event(kind, name);
}
