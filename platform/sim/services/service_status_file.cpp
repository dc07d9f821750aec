/*
 * Keeps a service's last reported state in a one-line text file, written whole and believed on
 * reading only while the reporting process still runs.
 */
#include "platform/sim/services/service_status_file.h"

#include <sstream>
#include <string>

#include "platform/sim/process_state.h"
#include "platform/sim/services/state_files.h"
#include "platform/sim/wide_text.h"
#include "platform/win32_service.h"

namespace sim {
namespace {

// Lower-casing lets names that differ in ASCII case share one file.
std::filesystem::path status_file(std::string_view name) {
  return state_dir("scm") / (ascii_lower(name) + ".status");
}

}  // namespace

int write_service_state(std::string_view name, plat::DWORD state, const ProcessIdentity& process) {
  return replace_file(status_file(name), std::to_string(state) + " " + std::to_string(process.pid) + " " +
                                             std::to_string(process.started) + "\n");
}

plat::DWORD read_service_state(std::string_view name) {
  std::string text;
  if (read_file(status_file(name), text) < 0) return plat::SERVICE_STOPPED;
  std::istringstream fields(text);
  plat::DWORD state = 0;
  ProcessIdentity process;
  // An unreadable field, a state outside STOPPED to PAUSED or an ended process all count as
  // stopped, so a stale "4 12345 678" does not read as running.
  if (!(fields >> state >> process.pid >> process.started) || state < plat::SERVICE_STOPPED || state > plat::SERVICE_PAUSED ||
      !process_runs(process))
    return plat::SERVICE_STOPPED;
  return state;
}

}  // namespace sim
