#include "client/internal/dvapi/connection.h"

namespace dravoctl::api {

namespace {

std::string& Address() {
  static std::string address;
  return address;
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
  return std::nullopt;
}

const std::string& ServerAddress() { return Address(); }

std::shared_ptr<DravoAPIClient> GetAPIClient() {
  if (Address().empty()) return nullptr;
  const auto deadline = std::chrono::system_clock::now() + kDialTimeout;
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(deadline)) return nullptr;
  return std::make_shared<DravoAPIClient>(channel);
}

}  // namespace dravoctl::api
