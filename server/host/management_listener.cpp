#include "server/host/management_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include "server/host/connection_callers.h"

namespace {

// How long the accept thread waits before it tries again when the process
// has no descriptor or memory for a new connection; the connection waits in
// the backlog meanwhile.
constexpr int kAcceptRetryMs = 100;

// The bounds on connections and their calls. A connection without calls for a
// minute is closed (a client's channel connects again on its next call); every
// connection is asked to go after an hour and closed ten minutes later, its
// calls a resource stream among them cancelled then (the listener opens a new
// one). A message may be 1 MiB: the requests clients build take a few KiB,
// and a 64 KiB device name must still get its own refusal; a connection
// carries at most 8 calls at once (a client queues the others); and what gRPC
// holds for all connections' reads and calls is bounded, so that messages
// announced and never finished cannot pin the server's memory. The
// synchronous server starts a thread for each call that arrives: 64 at most.
constexpr int kMaxIdleMs = 60'000;
constexpr int kMaxAgeMs = 3'600'000;
constexpr int kMaxAgeGraceMs = 600'000;
constexpr int kMaxReceiveBytes = 1 << 20;
constexpr int kMaxConcurrentStreams = 8;
constexpr std::size_t kMemoryQuotaBytes = 16 << 20;
constexpr int kMaxThreads = 64;

// Other accounts' connections, all together: the same message and stream
// bounds (so every answer stays as it was), a quota of their own, 16 threads
// (a call past them answers RESOURCE_EXHAUSTED), and a minute's life: no
// method they may call streams. The guest relay bounds their header blocks.
constexpr std::size_t kGuestMemoryQuotaBytes = 16 << 20;
constexpr int kGuestMaxThreads = 16;
constexpr int kGuestMaxAgeMs = 60'000;
constexpr int kGuestMaxAgeGraceMs = 10'000;

struct ServerBounds {
  const char* quota_name;
  int max_age_ms;
  int max_age_grace_ms;
  std::size_t quota_bytes;
  int max_threads;
};

std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> attach_server(
    grpc::ServerBuilder& builder, const ServerBounds& bounds) {
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      grpc::InsecureServerCredentials());
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kMaxIdleMs);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, bounds.max_age_ms);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, bounds.max_age_grace_ms);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  grpc::ResourceQuota quota(bounds.quota_name);
  quota.Resize(bounds.quota_bytes);
  quota.SetMaxThreads(bounds.max_threads);
  builder.SetResourceQuota(quota);
  return acceptor;
}

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

std::unique_ptr<ManagementListener> ManagementListener::Open(int port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return nullptr;
  // As gRPC's own listeners: a restart may bind past the last run's closing
  // connections, but never beside another listener (no port sharing).
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  int stop[2] = {-1, -1};
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(listener);
    return nullptr;
  }
  return std::unique_ptr<ManagementListener>(
      new ManagementListener(listener, ntohs(address.sin_port), stop[0], stop[1]));
}

ManagementListener::ManagementListener(int listener, int port, int stop_read, int stop_write)
    : listener_(listener), port_(port), stop_read_(stop_read), stop_write_(stop_write) {}

ManagementListener::~ManagementListener() {
  Stop();
  ::close(listener_);
  ::close(stop_read_);
  ::close(stop_write_);
}

void ManagementListener::Attach(grpc::ServerBuilder& builder) {
  acceptor_ = attach_server(builder, {"management", kMaxAgeMs, kMaxAgeGraceMs, kMemoryQuotaBytes,
                                      kMaxThreads});
}

void ManagementListener::AttachGuests(grpc::ServerBuilder& builder) {
  guest_acceptor_ = attach_server(builder, {"management-guests", kGuestMaxAgeMs,
                                            kGuestMaxAgeGraceMs, kGuestMemoryQuotaBytes,
                                            kGuestMaxThreads});
}

void ManagementListener::Start() {
  relay_.Start();
  thread_ = std::thread(&ManagementListener::Run, this);
}

void ManagementListener::Stop() {
  if (thread_.joinable()) {
    const char stop = 1;
    while (::write(stop_write_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  relay_.Stop();
}

bool ManagementListener::Pause(int milliseconds) {
  pollfd stop{stop_read_, POLLIN, 0};
  return ::poll(&stop, 1, milliseconds) == 0;
}

void ManagementListener::Run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR && !Pause(kAcceptRetryMs)) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (out_of_resources(errno) && !Pause(kAcceptRetryMs)) return;
      continue;
    }
    const int no_delay = 1;  // as gRPC's own connections: small replies go out at once
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    const std::optional<Caller> caller = connection_callers().Admit(fd);
    if (caller) Route(fd, *caller);
    else ::close(fd);
  }
}

void ManagementListener::Route(int fd, const Caller& caller) {
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
  connection.listener_fd = listener_;
  connection.fd = fd;
  if (caller.administrator) {
    acceptor_->HandleNewConnection(&connection);
    return;
  }
  if (!guest_acceptor_) {
    ::close(fd);
    return;
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  connection.fd = relay_.Add(fd, grpc_peer_name({peer.sin_addr.s_addr, peer.sin_port}), caller);
  if (connection.fd >= 0) guest_acceptor_->HandleNewConnection(&connection);
}
