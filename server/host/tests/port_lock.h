// A machine-wide hold on one TCP port for a test's servers, so that two test
// processes (of one build tree or of two) never serve on one port at once.
//
// The console port 50056 is held by an flock of /tmp/dravo_server_port.lock,
// the lock every console test of every tree takes. Any other port is held by
// an open-file-description lock on the byte of that number in
// /tmp/dravo_test_ports.lock: one small file for every port, and the kernel
// drops the hold when its process dies. Both files are opened close-on-exec,
// so a server the test starts never inherits the hold.
//
// Re-entrant within the process: a test that holds a port keeps it across a
// restart of its server, and two holders in one scope do not wait on each other.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/annotated_mutex.h"

namespace host_test {

inline constexpr int kConsolePort = 50056;

class PortLock {
 public:
  explicit PortLock(int port) : port_(port) {
    Holders& h = holders();
    AnnotatedLock lock(h.mutex);
    Hold& hold = h.ports[port_];
    if (hold.count++ > 0) return;
    hold.fd = port_ == kConsolePort ? lock_console_port() : lock_port_byte(port_);
  }
  ~PortLock() {
    Holders& h = holders();
    AnnotatedLock lock(h.mutex);
    Hold& hold = h.ports[port_];
    if (--hold.count > 0) return;
    if (hold.fd >= 0) ::close(hold.fd);
    h.ports.erase(port_);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  struct Hold {
    int count = 0;
    int fd = -1;
  };
  struct Holders {
    AnnotatedMutex mutex;
    std::map<int, Hold> ports DRAVO_GUARDED_BY(mutex);
  };
  static Holders& holders() {
    static Holders h;
    return h;
  }

  static int lock_console_port() {
    const int fd = ::open("/tmp/dravo_server_port.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    return fd;
  }

  static int lock_port_byte(int port) {
    const int fd = ::open("/tmp/dravo_test_ports.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return fd;
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = port;
    byte.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLKW, &byte) < 0 && errno == EINTR) {
    }
    return fd;
  }

  int port_;
};

}  // namespace host_test
