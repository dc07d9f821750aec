// A TCP connection made by another account and handed to this process, as a
// descriptor inherited across the exec of a set-user-ID program would be: a
// child becomes `uid`, makes a dual-stack socket, binds it to `local` when
// given, connects to 127.0.0.1:`port` and sends the descriptor back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace sim_test {

// An IPv4-mapped address ("::ffff:127.0.0.2") and a port in host order.
inline sockaddr_in6 mapped_address(const std::string& address, std::uint16_t port) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address.c_str(), &mapped.sin6_addr);
  return mapped;
}

// One byte with room for one passed descriptor.
struct DescriptorMessage {
  DescriptorMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
};

// The connected descriptor, or -1.
inline int connection_made_by(uid_t uid, std::uint16_t port, const sockaddr_in6* local = nullptr) {
  // Made before the fork: the child of a threaded process may only make
  // system calls. An allocation there waits for good on a lock another thread
  // held at the fork (the sanitizers' stack depot did so, now and then).
  const sockaddr_in6 server = mapped_address("::ffff:127.0.0.1", port);
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    int made = -1;
    if (::setgid(uid) == 0 && ::setuid(uid) == 0)
      made = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (made < 0 ||
        (local && ::bind(made, reinterpret_cast<const sockaddr*>(local), sizeof *local) != 0) ||
        ::connect(made, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
      ::_exit(1);
    DescriptorMessage message;
    cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &made, sizeof made);
    ::_exit(::sendmsg(channel[1], &message.header, 0) == 1 ? 0 : 1);
  }
  ::close(channel[1]);
  int received = -1;
  DescriptorMessage message;
  if (child > 0 && ::recvmsg(channel[0], &message.header, MSG_CMSG_CLOEXEC) == 1 &&
      CMSG_FIRSTHDR(&message.header))
    std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&message.header)), sizeof received);
  ::close(channel[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return received;
}

}  // namespace sim_test
