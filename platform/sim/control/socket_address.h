// The address of the control socket of the machine under a root folder:
// /proc/self/fd/<descriptor of the folder>/control.sock, which fits a socket
// address whatever the folder's path length. Holds the folder open while it lives.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

namespace sim::control {

class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& root);
  ~SocketAddress();
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool valid() const { return folder_ >= 0; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t length() const { return sizeof address_; }

 private:
  int folder_ = -1;
  sockaddr_un address_{};
};

}  // namespace sim::control
