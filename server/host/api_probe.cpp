/*
 * Blocking client calls to the API on the loopback address. Waiting for the server repeats a short
 * Ping until the answer is right, while the change notice takes one message from a stream and then
 * closes it.
 */
#include "server/host/api_probe.h"

#include <thread>

#include <grpcpp/grpcpp.h>

#include "dravoapi_async_service.grpc.pb.h"
#include "dravoapi_public_service.grpc.pb.h"
#include "proto/ping_answer_mask.h"

namespace {

std::shared_ptr<grpc::Channel> local_channel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureChannelCredentials());
}

bool ping_once(dvapi::DravoAPIPublic::Stub& stub) {
  grpc::ClientContext context;
  // Bounds a single attempt, so a server that accepts but does not answer cannot hold up the retry
  // loop.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  dvapi::PingRequest request;
  request.set_seed(0x5eed);
  dvapi::PingReply reply;
  // The answer has to be the seed XOR the mask; an OK status alone does not count.
  return stub.Ping(&context, request, &reply).ok() &&
         reply.seed() == (request.seed() ^ dvapi::PingAnswerMask);
}

}  // namespace

bool wait_for_ping(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A new channel each time: one that failed to connect waits out its
  // reconnection back-off, seconds after the server began to listen.
  while (!ping_once(*dvapi::DravoAPIPublic::NewStub(local_channel(port)))) {
    // The limit is checked only after a failed ping: even a limit of 0 makes one attempt, and the
    // wait can overrun by about the last attempt's second.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool first_change_notice(int port, std::chrono::milliseconds limit,
                         dvapi::ResourceChangeInfo* notice) {
  const auto stub = dvapi::DravoAsyncAPI::NewStub(local_channel(port));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + limit);
  const auto reader = stub->ListenResourceChange(&context, dvapi::Void());
  // False when the stream ends or the deadline passes before a notice arrives.
  const bool got = reader->Read(notice);
  // Finish waits for the stream to end, so without the cancel it could block until the deadline
  // although the notice is already here.
  context.TryCancel();
  reader->Finish();
  return got;
}

std::string change_notice_text(const dvapi::ResourceChangeInfo& notice) {
  std::string text;
  for (const int type : notice.types()) {
    if (!text.empty()) text += ' ';
    text += dvapi::ResourceType_Name(static_cast<dvapi::ResourceType>(type));
  }
  return text;
}
