#include "client/internal/dvapi/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <grpcpp/create_channel_posix.h>

#include "client/internal/dvapi/server_end_check.h"

namespace dravoctl::api {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string& Address() {
  static std::string address;
  return address;
}

std::uint16_t& Port() {
  static std::uint16_t port = 0;
  return port;
}

// Every channel the process opened. None is ever destroyed: the RPC library's channel
// teardown can wait for good on a timer thread that lost its wake-up, and the process ends
// with _Exit once its result is out, so it never has to run.
std::vector<std::shared_ptr<grpc::Channel>>& OpenChannels() {
  static auto* channels = new std::vector<std::shared_ptr<grpc::Channel>>;
  return *channels;
}

// Whether a non-blocking connect that is under way completes by the deadline.
bool ConnectCompletes(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd waiting{fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  return ::poll(&waiting, 1, static_cast<int>(std::max(left, 0ms).count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A socket connected to 127.0.0.1 on the port by the deadline, else -1. A refused connect
// is tried again, as the channel's own dial did, so a server that is starting is found.
int ConnectSocket(Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc == 0 || (errno == EINPROGRESS && ConnectCompletes(fd, deadline))) return fd;
    ::close(fd);
    if (Clock::now() + 100ms >= deadline) return -1;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

std::unique_ptr<grpc::ClientContext> CallContext(Deadline deadline) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(deadline);
  return context;
}

Error StatusError(const grpc::Status& status) {
  return Error::Status(static_cast<std::uint32_t>(status.error_code()), status.error_message());
}

MaybeError SetPort(std::int32_t port) {
  if (port < 1 || port > 65535) return Error::Plain("port number must be between 0 and 65535");
  Address() = "127.0.0.1:" + std::to_string(port);
  Port() = static_cast<std::uint16_t>(port);
  return std::nullopt;
}

const std::string& ServerAddress() { return Address(); }

Dial DialAPIClient() {
  if (Address().empty()) return {};
  const Clock::time_point deadline = Clock::now() + kDialTimeout;
  const int fd = ConnectSocket(deadline);
  if (fd < 0) return {};
  // The request goes out on this socket alone, so the holder checked is the one it reaches.
  if (std::string refusal = ServerEndRefusal(fd, deadline); !refusal.empty()) {
    ::close(fd);
    return {nullptr, std::move(refusal)};
  }
  OpenChannels().push_back(grpc::CreateInsecureChannelFromFd(Address(), fd));
  return {std::make_shared<DravoAPIClient>(OpenChannels().back()), ""};
}

std::shared_ptr<DravoAPIClient> GetAPIClient() { return DialAPIClient().client; }

}  // namespace dravoctl::api
