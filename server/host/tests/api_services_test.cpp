// The three API services in process over a real channel on a free port: what
// each method answers once the core is gone and to another account, health
// and reflection, the request translations, and the resource streams.
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "dravoapi_async_service.grpc.pb.h"
#include "platform/sim/testing/foreign_socket.h"
#include "server/core/dravo_service.h"
#include "server/host/administrator_check.h"
#include "server/hw/tests/log_capture.h"
#include "server/host/api_translations.h"
#include "server/host/async_api_service.h"
#include "server/host/management_listener.h"
#include "server/host/private_service.h"
#include "server/host/public_service.h"
#include "server/base/resource_update_notifier.h"
#include "server/host/resource_update_reactor.h"

namespace {

using namespace std::chrono_literals;

// The three services over a core that is already gone.
class ApiServices : public ::testing::Test {
 protected:
  // Health checking and reflection are process-wide settings that a server builder picks up, so
  // both are switched on before the builders exist. One listener is attached to two servers, one
  // of them for guests, and each server has service objects of its own.
  void SetUp() override {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    async_.Initialize();
    // Port 0 lets the system choose a free port; port() then tells the channel where to connect.
    listener_ = ManagementListener::Open(0);
    ASSERT_TRUE(listener_);
    port_ = listener_->port();
    grpc::ServerBuilder builder, guests;
    listener_->Attach(builder);
    listener_->AttachGuests(guests);
    builder.RegisterService(&public_);
    builder.RegisterService(&private_);
    builder.RegisterService(&async_);
    guests.RegisterService(&guest_public_);
    guests.RegisterService(&guest_private_);
    guests.RegisterService(&guest_async_);
    server_ = builder.BuildAndStart();
    guest_server_ = guests.BuildAndStart();
    ASSERT_TRUE(server_ && guest_server_);
    // Started after both servers are up, so that an accepted connection has a server to go to.
    listener_->Start();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  // The listener stops first, then the servers, then the async service. The deadlines cancel calls
  // that are still open, so a stream left behind by a test cannot hold the teardown. Some tests
  // have already shut down server_ or async_ themselves, so a repeated shutdown has to be
  // harmless.
  void TearDown() override {
    listener_->Stop();
    guest_server_->Shutdown(std::chrono::system_clock::now() + 3s);
    server_->Shutdown(std::chrono::system_clock::now() + 3s);
    async_.Shutdown();
  }

  // Calls `method` ("/dvapi.X/Y") with an empty request.
  grpc::Status CallEmpty(const std::string& method) { return CallEmptyOn(channel_, method); }
  // The generic stub sends raw bytes, so a method can be called by its path alone, without its
  // message types. The callback refers to locals of this function, and waiting on the future keeps
  // them alive until it has run. The five-second deadline bounds that wait: a server that does not
  // answer gives DEADLINE_EXCEEDED instead of a hanging test.
  grpc::Status CallEmptyOn(const std::shared_ptr<grpc::Channel>& channel, const std::string& method) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    grpc::ByteBuffer reply;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, method, grpc::StubOptions(), &empty_, &reply,
                   [&](grpc::Status status) { done.set_value(std::move(status)); });
    return done.get_future().get();
  }

  // Declared before the services because async_ and guest_async_ take it in their initializers,
  // and members are initialized in the order of declaration.
  std::shared_ptr<ResourceUpdateNotifier> notifier_ = std::make_shared<ResourceUpdateNotifier>();
  // An empty weak_ptr can never be locked, which is how a service sees a core that has been
  // destroyed.
  DravoPublicService public_{std::weak_ptr<DravoService>()};
  DravoPrivateAPIService private_{std::weak_ptr<DravoService>()};
  DravoAsyncAPIService async_{notifier_, nullptr};
  DravoPublicService guest_public_{std::weak_ptr<DravoService>()};
  DravoPrivateAPIService guest_private_{std::weak_ptr<DravoService>()};
  DravoAsyncAPIService guest_async_{notifier_, nullptr};
  int port_ = 0;
  std::unique_ptr<ManagementListener> listener_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::Server> guest_server_;
  std::shared_ptr<grpc::Channel> channel_;
  // Built from zero slices and not by default: a default-constructed ByteBuffer holds no buffer at
  // all, while this one is a message of zero bytes, the encoding of a request with no field set.
  grpc::ByteBuffer empty_{nullptr, 0};
};

// The methods come from the generated descriptors and not from a list, so a method added to either
// service is tested as well and has to answer UNAVAILABLE unless it is named in not_offered. A
// method named there, such as DGStartCopyback, answers UNIMPLEMENTED even though the core is gone.
TEST_F(ApiServices, EveryMethodAnswersForTheGoneCore) {
  const std::set<std::string> not_offered{
      "DGStartCopyback",   "DGStopCopyback",    "ControllerList",   "ControllerEnable",
      "ControllerDisable", "ControllerReplace", "ControllerDelete", "ControllerDescribe",
      "ControllerScan",    "MDDriveImport"};
  for (const auto* service :
       {dvapi::DravoAPIPublic::service_full_name(), dvapi::DravoAPIPrivate::service_full_name()}) {
    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
    ASSERT_NE(descriptor, nullptr);
    for (int i = 0; i < descriptor->method_count(); ++i) {
      const std::string name = descriptor->method(i)->name();
      const grpc::Status status = CallEmpty("/" + std::string(service) + "/" + name);
      SCOPED_TRACE(name);
      if (not_offered.count(name)) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(status.error_message(), "This method is not implemented yet");
      } else {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "server is closing");
      }
    }
  }
}

constexpr uid_t kNobody = 65534;
// An account only the refusal-line check is refused as: the refusal throttle is
// the process's, and no earlier test's line for it may count.
constexpr uid_t kRefusedOnce = 64999;

// A channel over a connection that the account `uid` made and handed to this
// root process: the caller is the account that made the socket.
std::shared_ptr<grpc::Channel> channel_made_by(uid_t uid, int port,
                                               const sockaddr_in6* local = nullptr) {
  // The check is an EXPECT because ASSERT returns without a value and cannot be used in a function
  // that has a result.
  const int made = sim_test::connection_made_by(uid, static_cast<std::uint16_t>(port), local);
  EXPECT_GE(made, 0);
  // The connection exists already, so the first argument is just a name for the channel; nothing
  // is resolved or dialled.
  return grpc::CreateInsecureChannelFromFd(std::to_string(uid), made);
}

// This process makes the calls, but another account made the socket, so the refusals show that the
// maker of the socket counts and not its holder. Methods outside the open set have to fail with
// the administrator message.
TEST_F(ApiServices, AnotherAccountsSocketIsRefusedAllButThreeMethodsWhoeverHoldsIt) {
  const std::set<std::string> open{"Ping", "Version", "ServiceStatus"};
  // Constructed before the calls, so that it captures the line they cause.
  const hw_test::LogCapture log;
  const auto channel = channel_made_by(kRefusedOnce, port_);
  std::set<std::string> answered;
  for (const auto* service :
       {dvapi::DravoAPIPublic::service_full_name(), dvapi::DravoAPIPrivate::service_full_name(),
        dvapi::DravoAsyncAPI::service_full_name()}) {
    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
    ASSERT_NE(descriptor, nullptr);
    for (int i = 0; i < descriptor->method_count(); ++i) {
      const std::string name = descriptor->method(i)->name();
      SCOPED_TRACE(name);
      const grpc::Status status = CallEmptyOn(channel, "/" + std::string(service) + "/" + name);
      if (open.count(name)) {
        // An open method may still fail for another reason, since the guest services have no core
        // either. What matters is that the account was not the reason.
        EXPECT_NE(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        answered.insert(name);
      } else {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(), kAdministratorRequired);
      }
    }
  }
  // Guards the list itself: if an open method were renamed or removed, the loop alone would still
  // pass, but its name would be missing here.
  EXPECT_EQ(answered, open);
  // One account's refusals, made in less than the throttle's interval: one line.
  EXPECT_EQ(log.starting_with("warning Refused a management call from ").size(), 1u);
}

TEST_F(ApiServices, AnotherAddressOnAnAdministratorsPortIsNotTheAdministrator) {
  const int administrator = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::connect(administrator, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  // The system chose the local port during connect, so it has to be read back before the other
  // account can use the same one.
  sockaddr_in held{};
  socklen_t length = sizeof held;
  ::getsockname(administrator, reinterpret_cast<sockaddr*>(&held), &length);
  // Several addresses, so that a match on the port alone meets the
  // administrator's row first at least once.
  for (const char* address : {"::ffff:127.0.0.2", "::ffff:127.0.0.3", "::ffff:127.0.0.4",
                              "::ffff:127.0.0.5"}) {
    SCOPED_TRACE(address);
    const sockaddr_in6 local = sim_test::mapped_address(address, ntohs(held.sin_port));
    // The same port can be taken while the administrator still holds it, because the local address
    // differs.
    const auto channel = channel_made_by(kNobody, port_, &local);
    for (const char* method : {"/dvapi.DravoAPIPublic/DriveGroupList", "/dvapi.DravoAPIPublic/CCSetPolicy"})
      EXPECT_EQ(CallEmptyOn(channel, method).error_code(), grpc::StatusCode::PERMISSION_DENIED) << method;
  }
  ::close(administrator);
}

// The health and reflection protocols, hand-encoded: their schemas come with
// the library, not with its headers.
TEST_F(ApiServices, HealthServesAndReflectionListsTheThreeServices) {
  // The empty request names no service, so it asks for the health of the server as a whole.
  grpc::GenericStub stub(channel_);
  grpc::ClientContext health_context;
  grpc::ByteBuffer health_reply;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&health_context, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &empty_,
                 &health_reply, [&](grpc::Status status) { done.set_value(std::move(status)); });
  ASSERT_TRUE(done.get_future().get().ok());
  std::vector<grpc::Slice> slices;
  health_reply.Dump(&slices);
  // With exactly one slice, slices[0] is the whole reply and can be compared directly.
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()),
            std::string("\x08\x01", 2));  // status: SERVING

  // Reflection is a stream in both directions, driven here through a completion queue. Each
  // operation is started and its completion awaited with step before the next one begins. As one
  // operation is open at a time, null tags are enough to tell them apart.
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  auto call = stub.PrepareCall(
      &context, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &queue);
  void* tag = nullptr;
  bool ok = false;
  // False when the operation failed, and also when the queue has been shut down and is empty.
  const auto step = [&] { return queue.Next(&tag, &ok) && ok; };
  call->StartCall(nullptr);
  ASSERT_TRUE(step());
  // In protobuf's wire format the first byte is the field number times 8 plus the wire type: 0x3a
  // is 58 = 7 * 8 + 2, field 7 with a length in front. The second byte is that length, 0.
  const grpc::Slice list_services(std::string("\x3a\x00", 2));  // list_services: ""
  grpc::ByteBuffer request(&list_services, 1);
  call->Write(request, nullptr);
  ASSERT_TRUE(step());
  grpc::ByteBuffer answer;
  call->Read(&answer, nullptr);
  ASSERT_TRUE(step());
  // The reply may be spread over several slices, and a name could straddle two of them, so they
  // are joined before the search.
  std::vector<grpc::Slice> parts;
  answer.Dump(&parts);
  std::string text;
  for (const grpc::Slice& part : parts)
    text.append(reinterpret_cast<const char*>(part.begin()), part.size());
  // Protobuf stores strings as plain bytes, so the names can be found without decoding the reply.
  for (const char* name : {"dvapi.DravoAPIPublic", "dvapi.DravoAPIPrivate", "dvapi.DravoAsyncAPI"})
    EXPECT_NE(text.find(name), std::string::npos) << name;
  // The client never said that it was done writing, so the server may keep the stream open;
  // cancelling lets Finish complete. The final status is not checked.
  context.TryCancel();
  grpc::Status status;
  call->Finish(&status, nullptr);
  step();
  // A completion queue has to be shut down and then drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
}

// The request names devices, while the core's parameter also has a list of drive ids: three
// devices give three ids of -1, one for each. The size limit and the doorbell flag pass through
// unchanged, and replace, no_metadata and uuid stay at false or 0.
TEST(ApiTranslations, DriveCreationAndDeletionReachTheCoreAsItExpects) {
  dvapi::PhysicalDriveCreateRequest create;
  for (const char* device : {"nqn.a", "nqn.b", "/dev/nvme3"}) create.add_nvme_devs(device);
  create.set_door_bell_forward(true);
  create.set_restricted_size(1 << 30);
  create.mutable_sed_key()->set_new_key("secret");
  create.set_disable_lazy_dbl(true);
  const dvapi::PhysicalDriveCreateParameter parameter = pd_create_parameter(create);
  EXPECT_EQ(parameter.nvme_devs_size(), 3);
  EXPECT_EQ(std::vector<int>(parameter.pd_ids().begin(), parameter.pd_ids().end()),
            std::vector<int>({-1, -1, -1}));
  EXPECT_TRUE(parameter.door_bell_forward());
  EXPECT_EQ(parameter.restricted_size(), 1u << 30);
  EXPECT_FALSE(parameter.replace());
  EXPECT_FALSE(parameter.no_metadata());
  EXPECT_EQ(parameter.uuid(), 0u);

  dvapi::PhysicalDriveDeleteRequest remove;
  remove.add_pd_ids(4);
  remove.add_pd_ids(2);
  remove.set_replace(true);
  const dvapi::PhysicalDriveDeleteParameter deletion = pd_delete_parameter(remove);
  // The ids keep the order of the request, 4 before 2; they are not sorted.
  EXPECT_EQ(std::vector<unsigned>(deletion.pd_ids().begin(), deletion.pd_ids().end()),
            std::vector<unsigned>({4, 2}));
  // The request sets replace, yet the parameter must not have it: the translation does not pass
  // the flag on.
  EXPECT_FALSE(deletion.replace());
}

TEST(ApiTranslations, ExtendedCreationCopiesTheFieldsAndWhatTheCoreLeft) {
  dvapi::ExtendedVirtualDriveCreateRequest extended;
  extended.set_name("vd");
  extended.set_dg_id(2);
  extended.set_size(4096);
  extended.set_all_size(true);
  extended.set_description("about");
  extended.set_force_clean(true);
  const dvapi::VirtualDriveCreateRequest create = vd_create_request(extended);
  // The debug string prints the fields that are set, so comparing the whole text also shows that
  // force_clean, set in the request, is not carried over.
  EXPECT_EQ(create.ShortDebugString(),
            R"(name: "vd" dg_id: 2 size: 4096 all_size: true description: "about")");

  dvapi::ExtendedVirtualDriveCreateReply reply;
  reply.set_vd_id(9);  // a failed creation leaves zeros, and they are copied
  // The 9 set above makes the copy visible: had copy_created_vd skipped zero values, the id would
  // still be 9.
  copy_created_vd(dvapi::VirtualDriveCreateReply(), reply);
  EXPECT_EQ(reply.vd_id(), 0);
  EXPECT_EQ(reply.vd_uuid(), 0u);
}

// Resource streams.
class ResourceStreams : public ApiServices {
 protected:
  // The reader is created from the context, so the context is declared first. Members are
  // destroyed in reverse order, and so the reader goes before the context it uses.
  struct Stream {
    explicit Stream(dvapi::DravoAsyncAPI::Stub& stub)
        : reader(stub.ListenResourceChange(&context, {})) {}
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<dvapi::ResourceChangeInfo>> reader;
  };
  std::unique_ptr<dvapi::DravoAsyncAPI::Stub> stub() {
    return dvapi::DravoAsyncAPI::NewStub(channel_);
  }
  // Waits until `count` streams are registered with the notifier.
  bool Registered(std::size_t count) {
    // The server registers a stream some time after the client's call has returned, so the count
    // is polled. The long limit allows for a loaded machine; past it the result is false and the
    // caller's ASSERT ends the test.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (notifier_->ListenerCount() != count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST_F(ResourceStreams, ANoticeArrivesWithinAPushAndCancellingUnregisters) {
  auto async = stub();
  auto stream = std::make_unique<Stream>(*async);
  ASSERT_TRUE(Registered(1));  // before the change
  // The change lists DG, PD, CC, VD, but the notice is expected as PD, DG, VD, CC: the order of
  // the call is not kept.
  notifier_->NotifyResourceChange(
      {dvapi::DRAVO_DG, dvapi::DRAVO_PD, dvapi::DRAVO_CC, dvapi::DRAVO_VD});
  const auto start = std::chrono::steady_clock::now();
  dvapi::ResourceChangeInfo notice;
  // The test pushes nothing itself here, so the notice has to come from the running service.
  ASSERT_TRUE(stream->reader->Read(&notice));
  // Pushed within the second's tick; the bound leaves room for load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(std::vector<int>(notice.types().begin(), notice.types().end()),
            std::vector<int>({dvapi::DRAVO_PD, dvapi::DRAVO_DG, dvapi::DRAVO_VD, dvapi::DRAVO_CC}));

  stream->context.TryCancel();
  EXPECT_EQ(stream->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The client's side of the stream is destroyed before the test waits for the count to fall to
  // zero.
  stream.reset();
  // A reactor still registered would be reached here after its deletion.
  ASSERT_TRUE(Registered(0));
  notifier_->NotifyResourceChange({dvapi::DRAVO_PD});
  notifier_->PushResourceChanges();
}

TEST_F(ResourceStreams, ListeningWhileNotAcceptingIsAbortedAndShutdownIsQuick) {
  const auto start = std::chrono::steady_clock::now();
  // The async service alone is closed while the gRPC server keeps running, so the call below still
  // arrives and the service itself has to turn it away.
  async_.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // woken, not waiting out a tick
  // A second shutdown has to return without harm; TearDown makes a third.
  async_.Shutdown();
  auto async = stub();
  Stream stream(*async);
  dvapi::ResourceChangeInfo notice;
  EXPECT_FALSE(stream.reader->Read(&notice));
  const grpc::Status status = stream.reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "service is closing");
}

// Sets up its own server because the fixture's SetUp initializes the service. One that was never
// initialized has to turn listeners away with the same message as one that was shut down.
TEST(ResourceStreamService, ListeningBeforeInitializeIsAborted) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  DravoAsyncAPIService async(notifier, nullptr);
  const auto listener = ManagementListener::Open(0);
  ASSERT_TRUE(listener);
  grpc::ServerBuilder builder;
  listener->Attach(builder);
  builder.RegisterService(&async);
  auto server = builder.BuildAndStart();
  listener->Start();
  auto stub = dvapi::DravoAsyncAPI::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(listener->port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  auto reader = stub->ListenResourceChange(&context, {});
  dvapi::ResourceChangeInfo notice;
  EXPECT_FALSE(reader->Read(&notice));
  EXPECT_EQ(reader->Finish().error_message(), "service is closing");
  listener->Stop();
  server->Shutdown();
}

TEST_F(ResourceStreams, AStopWithStreamsThatNeverReadEndsWithinTheDeadline) {
  auto async = stub();
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(std::make_unique<Stream>(*async));
  ASSERT_TRUE(Registered(3));
  for (int i = 0; i < 3; ++i) {
    // Notifying and pushing by hand in each round keeps the test from depending on the service's
    // own tick.
    notifier_->NotifyResourceChange({dvapi::DRAVO_PD});
    notifier_->PushResourceChanges();
  }
  const auto start = std::chrono::steady_clock::now();
  // Once the deadline has passed, gRPC cancels the calls still open and the shutdown can complete.
  // The check below allows far more than the three seconds, for slow machines.
  server_->Shutdown(std::chrono::system_clock::now() + 3s);
  // Streams that never read would hold the stop for good without the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (auto& stream : streams) {
    stream->context.TryCancel();  // a reader that never read cannot finish otherwise
    EXPECT_FALSE(stream->reader->Finish().ok());
  }
}

// EXPECT_EXIT runs the statement in a child process, so its end does not stop the other tests. An
// exit status keeps the low eight bits: 999 = 3 * 256 + 231, so 231 is expected.
TEST(ResourceStreamServiceDeathTest, ASecondInitializeEndsTheProcessWith999) {
  EXPECT_EXIT(
      {
        DravoAsyncAPIService async(std::make_shared<ResourceUpdateNotifier>(), nullptr);
        async.Initialize();
        async.Initialize();
      },
      ::testing::ExitedWithCode(999 & 0xFF), "");
}

// A reactor whose writes the test completes by hand.
class HandReactor final : public ResourceUpdateReactor {
 public:
  HandReactor() : ResourceUpdateReactor(nullptr) {}
  std::vector<std::vector<int>> written;
  std::vector<grpc::Status> finished;
  bool released = false;

 protected:
  // Records the write and completes nothing: it counts as open until the test calls OnWriteDone.
  // The types are copied, so the record does not depend on how long head lives.
  void StartHeadWrite(const dvapi::ResourceChangeInfo* head) override {
    written.emplace_back(head->types().begin(), head->types().end());
  }
  void FinishCall(grpc::Status status) override { finished.push_back(std::move(status)); }
  // Sets a flag and deletes nothing, because the tests keep the reactor as a local variable.
  void Release() override { released = true; }
};

dvapi::ResourceChangeInfo notice_of(dvapi::ResourceType type) {
  dvapi::ResourceChangeInfo info;
  info.add_types(type);
  return info;
}

// Three notices arrive, but PD alone is written at first. The first OnWriteDone starts DG and the
// second starts VD, whose write is then reported as failed. That failure finishes the call, so the
// OnCancel after it must not finish it again.
TEST(ResourceUpdateReactor, WritesOneAtATimeInOrderAndFinishesOnce) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  HandReactor reactor;
  reactor.Attach(notifier);
  reactor.OnResourceChange(notice_of(dvapi::DRAVO_PD));
  reactor.OnResourceChange(notice_of(dvapi::DRAVO_DG));  // two pushes during one write
  reactor.OnResourceChange(notice_of(dvapi::DRAVO_VD));
  ASSERT_EQ(reactor.written.size(), 1u);
  reactor.OnWriteDone(true);
  reactor.OnWriteDone(true);
  EXPECT_EQ(reactor.written, (std::vector<std::vector<int>>{
                                 {dvapi::DRAVO_PD}, {dvapi::DRAVO_DG}, {dvapi::DRAVO_VD}}));

  reactor.OnWriteDone(false);  // the client went away
  reactor.OnCancel();
  ASSERT_EQ(reactor.finished.size(), 1u);
  EXPECT_EQ(reactor.finished[0].error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(reactor.finished[0].error_message(), "client cancelled");
  reactor.OnResourceChange(notice_of(dvapi::DRAVO_CC));  // dropped once finished
  EXPECT_EQ(reactor.written.size(), 3u);
  // OnDone is the last callback gRPC makes on a reactor, so it is the point where the object may
  // be released.
  reactor.OnDone();
  EXPECT_TRUE(reactor.released);
  notifier->NotifyResourceChange({dvapi::DRAVO_PD});
  notifier->PushResourceChanges();  // unregistered: nothing reaches the reactor
  EXPECT_EQ(reactor.written.size(), 3u);
}

// A client that stops reading: the first notices keep their order one by one,
// later ones fold into the last queued notice instead of growing the queue.
TEST(ResourceUpdateReactor, AStalledClientQueuesAtMost64NoticesAndMergesTheRest) {
  // No notifier is attached; the test hands the notices to the reactor directly.
  HandReactor reactor;
  std::vector<std::vector<int>> expected;
  // The kinds alternate so that a lost, merged or swapped notice would show. The notice being
  // written counts towards the limit: index 0, a DG, is in its write while the others wait, and
  // the last index, 63, is odd and so a VD.
  for (std::size_t i = 0; i < kMaxQueuedNotices; ++i) {
    const dvapi::ResourceType kind = i % 2 ? dvapi::DRAVO_VD : dvapi::DRAVO_DG;
    reactor.OnResourceChange(notice_of(kind));
    expected.push_back({kind});
  }
  for (const dvapi::ResourceType kind : {dvapi::SERVICE_STATUS, dvapi::DRAVO_PD, dvapi::DRAVO_VD,
                                         dvapi::DRAVO_CC})
    reactor.OnResourceChange(notice_of(kind));
  // The last queued notice held VD and takes in SERVICE_STATUS, PD, VD and CC. The second VD is
  // not repeated, and the types do not stay in the order of arrival.
  expected.back() = {dvapi::DRAVO_PD, dvapi::DRAVO_VD, dvapi::DRAVO_CC, dvapi::SERVICE_STATUS};

  // The bound is one above the expected count, so that a surplus write would be recorded and fail
  // the comparison. Normally the loop ends at the break, when completing the last write starts no
  // new one.
  while (reactor.written.size() < expected.size() + 1) {
    const std::size_t before = reactor.written.size();
    reactor.OnWriteDone(true);
    if (reactor.written.size() == before) break;  // the queue ran empty
  }
  EXPECT_EQ(reactor.written, expected);

  reactor.OnResourceChange(notice_of(dvapi::DRAVO_ET));  // an empty queue takes notices again
  EXPECT_EQ(reactor.written.back(), std::vector<int>{dvapi::DRAVO_ET});
}

// With no write open, a cancel finishes the call at once and a second cancel adds nothing. The
// status differs from that after a failed write, which is ABORTED with a message.
TEST(ResourceUpdateReactor, ACancelFinishesCancelledWithAnEmptyMessage) {
  HandReactor reactor;
  reactor.OnCancel();
  reactor.OnCancel();
  ASSERT_EQ(reactor.finished.size(), 1u);
  EXPECT_EQ(reactor.finished[0].error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(reactor.finished[0].error_message(), "");
}

}  // namespace
