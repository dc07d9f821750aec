// The management API's listening socket on 127.0.0.1, accepted on a thread of
// its own: each connection's caller is told (connection_callers.h) before gRPC
// gets the connection and reads any of it. Administrators' connections go to
// one server; every other account's go through the guest relay
// (guest_relay.h) to a second server of their own, with its own smaller
// bounds, so that nothing they send reaches the administrators' server.
//
//   std::unique_ptr<ManagementListener> listener = ManagementListener::Open(port);
//   if (!listener) ...;                  // the port is taken
//   grpc::ServerBuilder builder, guests;
//   listener->Attach(builder);
//   listener->AttachGuests(guests);      // without it, others' connections are closed
//   std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
//   std::unique_ptr<grpc::Server> guest_server = guests.BuildAndStart();
//   listener->Start();
//   ...
//   listener->Stop();                    // before the servers shut down
#pragma once

#include <memory>
#include <thread>

#include <grpcpp/server_builder.h>

#include "server/host/guest_relay.h"

class ManagementListener {
 public:
  // Listens on 127.0.0.1:port, 0 for a free port; nothing when it cannot.
  static std::unique_ptr<ManagementListener> Open(int port);
  ~ManagementListener();
  ManagementListener(const ManagementListener&) = delete;
  ManagementListener& operator=(const ManagementListener&) = delete;

  int port() const { return port_; }
  // Makes the builder's server take administrators' connections, within the
  // bounds on connections, their calls, the memory and the threads gRPC may hold.
  void Attach(grpc::ServerBuilder& builder);
  // Makes the builder's server take every other account's connections, within
  // the guests' bounds.
  void AttachGuests(grpc::ServerBuilder& builder);
  // Accepts until Stop; once, after the server has started.
  void Start();
  // Stops accepting, joins the thread and closes the guests' connections;
  // safe to repeat.
  void Stop();

 private:
  ManagementListener(int listener, int port, int stop_read, int stop_write);
  void Run();
  // Hands `fd`, a connection just accepted and admitted, to its server.
  void Route(int fd, const Caller& caller);
  // Waits `milliseconds` or until Stop; false once stopped.
  bool Pause(int milliseconds);

  const int listener_;
  const int port_;
  const int stop_read_;
  const int stop_write_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> guest_acceptor_;
  GuestRelay relay_;
  std::thread thread_;
};
