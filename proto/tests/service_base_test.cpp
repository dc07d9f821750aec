// The generated service bases, registered with one in-process server as the server host does:
// a method that is not overridden answers UNIMPLEMENTED with an empty message and no reply.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <memory>

#include "dravoapi_async_service.grpc.pb.h"
#include "dravoapi_private_service.grpc.pb.h"
#include "dravoapi_public_service.grpc.pb.h"

namespace {

// Serves only the start of a copy-back, so that its stop is a distinct, unserved method.
class CopybackStartOnly final : public dvapi::DravoAPIPublic::Service {
 public:
  grpc::Status DGStartCopyback(grpc::ServerContext*, const dvapi::DGCopybackRequest*,
                               dvapi::DGCopybackReply*) override {
    return grpc::Status::OK;
  }
};

// The asynchronous service in the callback form the server uses, with no reactor provided.
using AsyncCallbackBase = dvapi::DravoAsyncAPI::WithCallbackMethod_ListenResourceChange<
    dvapi::DravoAsyncAPI::WithCallbackMethod_ManagedResources<dvapi::DravoAsyncAPI::Service>>;

class ServiceBases : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&public_service_);
    builder.RegisterService(&private_service_);
    builder.RegisterService(&async_service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  static void expect_unimplemented(const grpc::Status& status) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
  }

  // Calls one unary method with an empty request: no status text and no reply come back.
  template <typename Stub, typename Request, typename Reply>
  static void expect_unimplemented(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*,
                                                                            const Request&, Reply*)) {
    grpc::ClientContext ctx;
    Reply reply;
    expect_unimplemented((stub.*method)(&ctx, Request(), &reply));
    EXPECT_EQ(reply.ByteSizeLong(), 0u);
  }

  CopybackStartOnly public_service_;
  dvapi::DravoAPIPrivate::Service private_service_;
  AsyncCallbackBase async_service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServiceBases, PublicMethodNotOverriddenIsUnimplemented) {
  auto stub = dvapi::DravoAPIPublic::NewStub(channel_);
  expect_unimplemented(*stub, &dvapi::DravoAPIPublic::Stub::Version);
}

TEST_F(ServiceBases, CopybackStartAndStopAreDistinctMethods) {
  auto stub = dvapi::DravoAPIPublic::NewStub(channel_);
  grpc::ClientContext start;
  dvapi::DGCopybackReply reply;
  EXPECT_TRUE(stub->DGStartCopyback(&start, dvapi::DGCopybackRequest(), &reply).ok());
  expect_unimplemented(*stub, &dvapi::DravoAPIPublic::Stub::DGStopCopyback);
}

TEST_F(ServiceBases, PrivateTestNotOverriddenIsUnimplemented) {
  auto stub = dvapi::DravoAPIPrivate::NewStub(channel_);
  expect_unimplemented(*stub, &dvapi::DravoAPIPrivate::Stub::Test);
}

TEST_F(ServiceBases, AsyncCallbackMethodsWithoutReactorAreUnimplemented) {
  auto stub = dvapi::DravoAsyncAPI::NewStub(channel_);
  expect_unimplemented(*stub, &dvapi::DravoAsyncAPI::Stub::ManagedResources);

  grpc::ClientContext ctx;
  auto reader = stub->ListenResourceChange(&ctx, dvapi::Void());
  dvapi::ResourceChangeInfo notice;
  EXPECT_FALSE(reader->Read(&notice));
  expect_unimplemented(reader->Finish());
}

}  // namespace
