// RunServer: one whole life of the server. It opens the storage driver's
// channel, loads the configuration, builds the core and the three API
// services, initialises the core, hands unconfigured NVMe controllers back to
// the operating system, serves the API on 127.0.0.1:<port> until a stop shuts
// the gRPC server down, and takes everything down newest first.
//
//   set_server_port(50100);          // the "-p" verb; 50056 otherwise
//   int rc = RunServer();            // blocks; a Ctrl-C handler calls shutdown_current_server()
//
// The stop paths reach the run's objects through current_service() and
// shutdown_current_server(), which are safe from any thread.
#pragma once

#include <memory>

#include "server/store/config_copy_source.h"

class DravoService;

inline constexpr int kDefaultServerPort = 50056;
// How long a stop lets open calls (the resource streams) run before gRPC cancels them.
inline constexpr int kServerShutdownDeadlineSeconds = 3;

void set_server_port(int port);
int server_port();

// 0 after a normal stop; -16 while another server runs on the machine; -22 for
// a port outside 1..65535; -19 without the storage driver; -9 without a
// configuration; -5 when the gRPC server cannot start on the port.
int RunServer();

// The run's core while it lives; empty outside the run.
std::shared_ptr<DravoService> current_service();

// True when there is no core, or the core agrees to stop (no GPU error
// pending, no virtual drive busy; it logs the refusal).
bool current_service_can_stop();

// Shuts the running gRPC server down, which ends the run's wait; nothing
// when none is running. Open calls get kServerShutdownDeadlineSeconds.
void shutdown_current_server();

// Gives every NVMe controller the storage driver holds that the configuration
// does not name back to the operating system's driver; while it names no
// drive, those carrying whole configuration `copies` stay.
void StartupControllerCleanup(ConfigCopySource& copies);
