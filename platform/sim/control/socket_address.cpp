/*
 * Opens the root folder as a bare path handle and names the socket through that descriptor. If the
 * open fails, the path stays empty and valid() is false.
 */
#include "platform/sim/control/socket_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/sim/control/control_protocol.h"

namespace sim::control {

SocketAddress::SocketAddress(const std::filesystem::path& root) {
  folder_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  address_.sun_family = AF_UNIX;
  if (folder_ >= 0)
    std::snprintf(address_.sun_path, sizeof address_.sun_path, "/proc/self/fd/%d/%s", folder_, kSocketName);
}

SocketAddress::~SocketAddress() {
  if (folder_ >= 0) ::close(folder_);
}

}  // namespace sim::control
