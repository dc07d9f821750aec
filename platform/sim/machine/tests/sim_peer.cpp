// A second process on the same machine, for the tests that need one.
//   sim_peer write <path> <offset> <byte> [die]
//                                           writes 4096 bytes of <byte>; with die, then
//                                           ends by SIGKILL
//   sim_peer read <path> <offset>           prints the first byte read, in hex
//   sim_peer owner <controller> <inbox|dravo>
//   sim_peer disks                          prints the disk interface paths
//   sim_peer toggle <disk> <attribute> <n>  sets read_only/offline n times, ending set
//   sim_peer change <step>...               device changes in order: pull:<controller>,
//                                           plug:<controller>, plug-inbox:<controller>,
//                                           disk-out:<disk>, disk-in:<disk>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim/machine/machine.h"
#include "platform/win32_storage_ioctl.h"
#include "setupapi_helpers.h"

using namespace plat;

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if ((a.size() == 4 || (a.size() == 5 && a[4] == "die")) && a[0] == "write") {
    HANDLE h = sim::testing::open_rw(a[1]);
    std::vector<unsigned char> block(4096, static_cast<unsigned char>(std::stoi(a[3], nullptr, 16)));
    LARGE_INTEGER at;
    at.QuadPart = std::stoll(a[2]);
    DWORD done = 0;
    const bool ok = h != INVALID_HANDLE_VALUE && SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
                    WriteFile(h, block.data(), 4096, &done, nullptr);
    CloseHandle(h);
    if (a.size() == 5) ::raise(SIGKILL);
    return ok ? 0 : 1;
  }
  if (a.size() == 3 && a[0] == "read") {
    HANDLE h = sim::testing::open_rw(a[1]);
    std::vector<unsigned char> block(4096);
    LARGE_INTEGER at;
    at.QuadPart = std::stoll(a[2]);
    DWORD done = 0;
    if (h == INVALID_HANDLE_VALUE || !SetFilePointerEx(h, at, nullptr, FILE_BEGIN) ||
        !ReadFile(h, block.data(), 4096, &done, nullptr))
      return 1;
    std::printf("%02x\n", block[0]);
    CloseHandle(h);
    return 0;
  }
  if (a.size() == 3 && a[0] == "owner")
    return sim::Machine::get().set_owner(a[1], a[2] == "dravo" ? sim::ControllerOwner::Dravo
                                                                : sim::ControllerOwner::Inbox) == 0 ? 0 : 1;
  if (a.size() == 1 && a[0] == "disks") {
    for (const std::string& p : sim::testing::disk_paths()) std::printf("%s\n", p.c_str());
    return 0;
  }
  if (a.size() == 4 && a[0] == "toggle") {
    const std::uint64_t bit = a[2] == "offline" ? DISK_ATTRIBUTE_OFFLINE : DISK_ATTRIBUTE_READ_ONLY;
    const int n = std::stoi(a[3]);
    for (int i = 1; i <= n; ++i)
      if (sim::Machine::get().set_disk_attributes(a[1], bit, i % 2 == n % 2 ? bit : 0) < 0) return 1;
    return 0;
  }
  if (a.size() > 1 && a[0] == "change") {
    sim::Machine& m = sim::Machine::get();
    for (std::size_t i = 1; i < a.size(); ++i) {
      const std::size_t colon = a[i].find(':');
      const std::string step = a[i].substr(0, colon), id = a[i].substr(colon + 1);
      const int rc = step == "pull"         ? m.set_controller_present(id, false)
                     : step == "plug"       ? m.set_controller_present(id, true)
                     : step == "plug-inbox" ? m.set_controller_present(id, true, sim::ControllerOwner::Inbox)
                     : step == "disk-out"   ? m.set_disk_present(id, false)
                     : step == "disk-in"    ? m.set_disk_present(id, true)
                                            : -1;
      if (rc < 0) return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "sim_peer: unknown command\n");
  return 2;
}
