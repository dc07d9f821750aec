// Which process listens on a TCP port of this network namespace: a server an
// earlier run left behind keeps its port, the server a test then starts fails
// to bind it (or shares it), and the test would talk to the old one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace host_test {

// The socket inodes listening on `port`, from /proc/net/tcp and tcp6.
inline std::set<std::string> listening_inodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Empty when a socket listens on `port` and no process but `pid` holds one;
// else "port taken by pid N" for another that does, or that none listens.
inline std::string port_listener_problem(int port, pid_t pid) {
  const std::set<std::string> inodes = listening_inodes(port);
  if (inodes.empty()) return "nothing listens on port " + std::to_string(port);
  namespace fs = std::filesystem;
  std::error_code error;  // a process gone meanwhile, or one of another user
  for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
    const std::string name = process->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stol(name) == pid) continue;
    std::error_code unreadable;
    for (fs::directory_iterator fd(process->path() / "fd", unreadable); !unreadable && fd != end; fd.increment(unreadable)) {
      const std::string target = fs::read_symlink(fd->path(), unreadable).string();
      if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9)))
        return "port taken by pid " + name;
    }
  }
  return {};
}

}  // namespace host_test
