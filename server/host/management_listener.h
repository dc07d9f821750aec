// The management API's listening socket on 127.0.0.1, accepted on a thread of
// its own: each connection's caller is told (connection_callers.h) before gRPC
// gets the connection and reads any of it.
//
//   std::unique_ptr<ManagementListener> listener = ManagementListener::Open(port);
//   if (!listener) ...;                  // the port is taken
//   grpc::ServerBuilder builder;
//   listener->Attach(builder);
//   std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
//   listener->Start();
//   ...
//   listener->Stop();                    // before the server shuts down
#pragma once

#include <memory>
#include <thread>

#include <grpcpp/server_builder.h>

class ManagementListener {
 public:
  // Listens on 127.0.0.1:port, 0 for a free port; nothing when it cannot.
  static std::unique_ptr<ManagementListener> Open(int port);
  ~ManagementListener();
  ManagementListener(const ManagementListener&) = delete;
  ManagementListener& operator=(const ManagementListener&) = delete;

  int port() const { return port_; }
  // Makes the builder's server take this listener's connections, within the
  // bounds on connections, their calls and the memory gRPC may hold.
  void Attach(grpc::ServerBuilder& builder);
  // Accepts until Stop; once, after the server has started.
  void Start();
  // Stops accepting and joins the thread; safe to repeat.
  void Stop();

 private:
  ManagementListener(int listener, int port, int stop_read, int stop_write);
  void Run();
  // Waits `milliseconds` or until Stop; false once stopped.
  bool Pause(int milliseconds);

  const int listener_;
  const int port_;
  const int stop_read_;
  const int stop_write_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::thread thread_;
};
