/*
 * Carries bytes both ways between a client's socket and one end of a local socket pair, whose
 * other end Add returns. Add records the caller under the link's name, queues the link in added_
 * under mutex_ and wakes the thread, which moves it to links_. That list belongs to the thread
 * until Stop has joined it. Each direction has a bounded buffer, and what a client sends must pass
 * the link's guard before it goes on.
 */
#include "server/host/guest_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/host/relayed_callers.h"

namespace {

// Reads what `fd` has, up to `room` bytes, onto `into`; false at its end or
// on an error.
bool read_some(int fd, std::string& into, std::size_t room) {
  char buffer[16384];
  // The room must not be 0: recv would then return 0, which reads here as the end of the stream.
  const ssize_t n = ::recv(fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

// Writes what it can of `from` to `fd`; false on an error.
bool write_some(int fd, std::string& from) {
  const ssize_t n = ::send(fd, from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // A partial send keeps the rest at the front, in order, for the next round.
  if (n > 0) from.erase(0, static_cast<std::size_t>(n));
  return n >= 0 || errno == EAGAIN || errno == EINTR;
}

// Binds `fd` to the abstract name, which its pair's end then sees as its peer.
bool bind_name(int fd, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof address.sun_path) return false;
  // An abstract name starts with a zero byte, left by the initialiser, and has no terminator: its
  // extent is the length given to bind. For an 18-byte name that is 2 for the family, 1 for the
  // zero and 18, so 21.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

}  // namespace

GuestRelay::GuestRelay() {
  int wake[2];
  // Non-blocking at both ends: the drain in Run stops once the pipe is empty, and Wake cannot hang
  // on a full one.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wake_read_ = wake[0];
  wake_write_ = wake[1];
}

GuestRelay::~GuestRelay() {
  // The thread polls the pipe, so it must have ended before the descriptors are closed.
  Stop();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

// Takes ownership of `client` whatever happens: every failure closes it and returns -1. On success
// the caller owns the returned descriptor.
int GuestRelay::Add(int client, const std::string& peer, const Caller& caller) {
  auto link = std::make_unique<Link>();
  link->client = client;
  int pair[2] = {-1, -1};
  {
    AnnotatedLock lock(mutex_);
    link->name = "dravo-guest-" + std::to_string(::getpid()) + "-" + std::to_string(next_name_++);
  }
  if (!ok() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    ::close(client);
    return -1;
  }
  link->server = pair[0];
  if (!bind_name(pair[0], link->name)) {
    Close(*link);
    ::close(pair[1]);
    return -1;
  }
  // Recorded before the descriptor is handed out, so the caller can be found by name from the
  // first byte on.
  relayed_callers().Record(link->name, {peer, caller});
  {
    AnnotatedLock lock(mutex_);
    // Stop empties added_ only once, after setting this flag under the same mutex; a link queued
    // later would stay open.
    if (stopping_) {
      Close(*link);
      ::close(pair[1]);
      return -1;
    }
    added_.push_back(std::move(link));
  }
  Wake();
  return pair[1];
}

void GuestRelay::Start() { thread_ = std::thread(&GuestRelay::Run, this); }

void GuestRelay::Stop() {
  {
    AnnotatedLock lock(mutex_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  AnnotatedLock lock(mutex_);
  for (auto& link : added_) Close(*link);
  added_.clear();
  for (auto& link : links_) Close(*link);
  links_.clear();
}

void GuestRelay::Wake() {
  const char wake = 1;
  // The result can be ignored: a full pipe is already readable and wakes the poll anyway.
  if (wake_write_ >= 0) (void)!::write(wake_write_, &wake, 1);
}

void GuestRelay::Close(Link& link) {
  // The client's descriptor goes first: its account's count of held
  // connections (connection_callers.h) drops with it.
  if (link.client >= 0) ::close(link.client);
  if (link.server >= 0) ::close(link.server);
  // Keeps a repeated Close from closing numbers that may since name other descriptors.
  link.client = link.server = -1;
  relayed_callers().Forget(link.name);
}

bool GuestRelay::Pump(Link& link, short client_events, short server_events) {
  constexpr short kEnded = POLLHUP | POLLERR;
  if (client_events & (POLLIN | kEnded)) {
    const std::size_t before = link.to_server.size();
    if (before == kRelayBufferBytes) return !(client_events & kEnded);
    if (!read_some(link.client, link.to_server, kRelayBufferBytes - before)) return false;
    // Sees just the newly read bytes. On refusal the link ends before the send below, so this
    // chunk does not reach the server.
    if (!link.guard.Accept(link.to_server.data() + before, link.to_server.size() - before))
      return false;
  }
  if (server_events & (POLLIN | kEnded)) {
    const std::size_t room = kRelayBufferBytes - link.to_client.size();
    if (room > 0 ? !read_some(link.server, link.to_client, room) : (server_events & kEnded) != 0) {
      write_some(link.client, link.to_client);  // the server's last words, as far as they go
      return false;
    }
  }
  return write_some(link.server, link.to_server) && write_some(link.client, link.to_client);
}

void GuestRelay::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    {
      AnnotatedLock lock(mutex_);
      if (stopping_) return;
      for (auto& link : added_) links_.push_back(std::move(link));
      added_.clear();
    }
    fds.assign(1, {wake_read_, POLLIN, 0});
    for (const auto& link : links_) {
      // A full buffer stops reading from its source, which holds a fast sender back. POLLOUT is
      // asked for only with bytes waiting; an idle writable socket would otherwise wake the poll
      // continually.
      const short client = static_cast<short>(
          (link->to_server.size() < kRelayBufferBytes ? POLLIN : 0) | (link->to_client.empty() ? 0 : POLLOUT));
      const short server = static_cast<short>(
          (link->to_client.size() < kRelayBufferBytes ? POLLIN : 0) | (link->to_server.empty() ? 0 : POLLOUT));
      fds.push_back({link->client, client, 0});
      fds.push_back({link->server, server, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      char drained[64];
      while (::read(wake_read_, drained, sizeof drained) > 0) {
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      Link& link = *links_[i];
      // Entry 0 is the wake pipe, so link i has entries 1 + 2i and 2 + 2i: link 2 has 5 and 6.
      const short client = fds[1 + 2 * i].revents, server = fds[2 + 2 * i].revents;
      if ((client | server) && !Pump(link, client, server)) {
        Close(link);
        continue;
      }
      // Closes the gaps in place: when link 1 of three ends, link 2 moves to slot 1 and the list
      // shrinks to two. Moving a unique_ptr onto itself, as before any gap, keeps it.
      links_[kept++] = std::move(links_[i]);
    }
    links_.resize(kept);
  }
}
