#include "client/internal/dvoutput/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace dravoctl::dvoutput {

void FillClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open answers the lowest free number: this one, as those below it are open.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace dravoctl::dvoutput
