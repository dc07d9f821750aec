// dravo-api-probe: the demo's calls that dravoctl has no command for.
//
//   dravo-api-probe ping <port> <seconds>     0 once the server answers Ping
//   dravo-api-probe listen <port> <seconds>   prints the first change notice's kinds
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/host/api_probe.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dravo-api-probe ping|listen <port> <seconds>\n");
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const std::chrono::milliseconds limit(std::atoi(argv[3]) * 1000);
  if (std::strcmp(argv[1], "ping") == 0) return wait_for_ping(port, limit) ? 0 : 1;
  if (std::strcmp(argv[1], "listen") == 0) {
    dvapi::ResourceChangeInfo notice;
    if (!first_change_notice(port, limit, &notice)) return 1;
    std::printf("resource change: %s\n", change_notice_text(notice).c_str());
    return 0;
  }
  std::fprintf(stderr, "dravo-api-probe: unknown call %s\n", argv[1]);
  return 2;
}
