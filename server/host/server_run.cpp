#include "server/host/server_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>

#include "platform/annotated_mutex.h"
#include "server/core/dravo_service.h"
#include "server/base/rollback_list.h"
#include "server/host/administrator_check.h"
#include "server/host/async_api_service.h"
#include "server/host/console_device_thread.h"
#include "server/host/device_notify.h"
#include "server/host/private_service.h"
#include "server/host/public_service.h"
#include "server/base/resource_update_notifier.h"
#include "server/host/server_config.h"
#include "server/host/server_instance_lock.h"
#include "server/host/service_status.h"
#include "server/drive/controller_config_copies.h"
#include "server/hw/driver/driver_channel.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/hw/nvme/nvme_binding.h"
#include "server/hw/nvme/nvme_qp_table.h"
#include "server/store/config_store.h"

namespace {

// Win32 exit codes of the STOPPED report.
constexpr plat::DWORD kErrorDevNotExist = 55;
constexpr plat::DWORD kErrorInvalidHandle = 6;
constexpr plat::DWORD kErrorInvalidParameter = 87;
constexpr plat::DWORD kErrorServiceSpecificError = 1067;
constexpr plat::DWORD kErrorAlreadyExists = 183;
constexpr plat::DWORD kErrorAddressAlreadyInUse = 1227;
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

int port = kDefaultServerPort;

AnnotatedMutex service_mutex;
std::weak_ptr<DravoService> service DRAVO_GUARDED_BY(service_mutex);

AnnotatedMutex server_mutex;
grpc::Server* server DRAVO_GUARDED_BY(server_mutex) = nullptr;  // owned by the run

void set_current_service(const std::shared_ptr<DravoService>& core) {
  AnnotatedLock lock(service_mutex);
  service = core;
}

void set_current_server(grpc::Server* running) {
  AnnotatedLock lock(server_mutex);
  server = running;
}

// The core refused to stop after a GPU error: its threads still run, so it
// must not be destroyed. The process ends at once.
[[noreturn]] void force_exit_after_gpu_assert() {
  spdlog::error("GPU Asserted: Force shutdown required.");
  ReportServiceStatus(plat::SERVICE_STOPPED, kErrorServiceSpecificError, 0);
  spdlog::default_logger()->flush();
  std::_Exit(static_cast<int>(kErrorServiceSpecificError));
}

std::unique_ptr<grpc::Server> start_grpc_server(const std::string& address,
                                                const std::vector<grpc::Service*>& services) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // A taken port must fail here as it does on the platform, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  for (grpc::Service* registered : services) builder.RegisterService(registered);
  return builder.BuildAndStart();
}

}  // namespace

void set_server_port(int value) { port = value; }
int server_port() { return port; }

std::shared_ptr<DravoService> current_service() {
  AnnotatedLock lock(service_mutex);
  return service.lock();
}

bool current_service_can_stop() {
  const std::shared_ptr<DravoService> core = current_service();
  return !core || core->CanStop();
}

void shutdown_current_server() {
  AnnotatedLock lock(server_mutex);
  if (server)
    server->Shutdown(std::chrono::system_clock::now() +
                     std::chrono::seconds(kServerShutdownDeadlineSeconds));
}

void StartupControllerCleanup(ConfigCopySource& copies) {
  const std::shared_ptr<dvapi::DravoConfig> config = get_config();
  if (!config) return;
  std::vector<std::string> configured;
  for (const auto& [id, entry] : config->pd_map_v3()) configured.push_back(entry.guid());
  // A configuration of no drive over drives with copies was lost, not made:
  // the drives stay with the storage driver until the operator restores it.
  if (configured.empty())
    for (const ConfigCopy& copy : copies.WholeCopies()) configured.push_back(copy.drive);
  unbind_unconfigured_controllers(configured);
}

int RunServer() {
  // Before anything else: a second server must not touch the driver, the drives
  // or the configuration of the one that runs.
  ServerInstanceLock instance;
  if (!instance.acquire()) {
    ReportServiceStatus(plat::SERVICE_STOPPED, kErrorAlreadyExists, 0);
    return -EBUSY;
  }
  // The mutex goes before STOPPED is reported, so a restart the report allows
  // does not find it still held.
  const auto report_stopped = [&instance](plat::DWORD exit_code) {
    instance.release();
    ReportServiceStatus(plat::SERVICE_STOPPED, exit_code, 0);
  };
  if (port < kMinPort || port > kMaxPort) {
    spdlog::error("Invalid server port {}", port);
    report_stopped(kErrorInvalidParameter);
    return -EINVAL;
  }

  install_server_settings_reader(read_server_settings);
  auto undo = std::make_unique<RollbackList>();
  std::fill_n(reinterpret_cast<unsigned char*>(host_nvme_qps().data()), sizeof(NvmeQueuePairTable),
              0xFF);

  DravoHandlePtr driver = OpenDriverInterface();
  if (!driver) {
    spdlog::error("Failed to open dravo kernel interface");
    undo.reset();
    report_stopped(kErrorDevNotExist);
    return -ENODEV;
  }
  undo->Push([&driver] { driver.reset(); });  // U1

  spdlog::info("Dravo Server starting v{}... (PID: {})", DRAVO_VERSION_TEXT, ::getpid());
  if (std::string version; ioctl_get_driver_version(*driver, version) >= 0)
    spdlog::info("dravo kernel driver version: {}", version);

  ControllerConfigCopies copies(driver);
  std::shared_ptr<dvapi::DravoConfig> config = get_config(&copies);
  if (!config) {
    spdlog::error("Failed to initialize dravo config");
    undo.reset();
    report_stopped(kErrorInvalidHandle);
    return -EBADF;
  }

  const int cpu_count = ioctl_get_cpu_nr(*driver);
  spdlog::info("System have {} cpus", cpu_count);
  std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::GetInstance();

  // A failed query (-5) compares as a large unsigned count and so gives the limit.
  const unsigned cpu_limit =
      std::min(static_cast<unsigned>(cpu_count), static_cast<unsigned>(kMaxServiceCpus));
  auto core = std::make_shared<DravoService>(driver, config, notifier, static_cast<int>(cpu_limit));
  set_current_service(core);
  undo->Push([&core] {  // U2
    set_current_service(nullptr);
    core.reset();
  });

  auto public_service = std::make_unique<DravoPublicService>(core);
  auto private_service = std::make_unique<DravoPrivateAPIService>(core);
  auto async_service = std::make_unique<DravoAsyncAPIService>(notifier, core);
  async_service->Initialize();
  undo->Push([&async_service] {  // U3
    async_service->Shutdown();
    async_service.reset();
  });

  // Console mode: the window thread registers at once, so events may reach
  // the core while it initialises (the handlers wait for its lock).
  ConsoleDeviceEventThread console_events;
  if (console_mode()) console_events.start(driver->get());

  core->Initialize();  // a failure leaves the core uninitialised; the API still reports it
  undo->Push([&core] {  // U4
    if (!core->Shutdown()) force_exit_after_gpu_assert();
    core.reset();
  });

  if (!console_mode() && !RegisterDeviceNotify(driver->get())) {
    spdlog::error("Failed to register device interface notify");
    UnregisterDeviceNotify();
    undo.reset();
    report_stopped(kErrorInvalidHandle);
    return -EINVAL;
  }
  undo->Push(UnregisterDeviceNotify);  // U5

  StartupControllerCleanup(copies);

  const std::string address = "127.0.0.1:" + std::to_string(port);
  set_management_port(port);
  std::unique_ptr<grpc::Server> grpc_server = start_grpc_server(
      address, {public_service.get(), private_service.get(), async_service.get()});
  if (!grpc_server) {
    spdlog::error("Failed to start gRPC server on {}", address);
    console_events.stop();
    undo.reset();
    report_stopped(kErrorAddressAlreadyInUse);
    return -EIO;
  }
  set_current_server(grpc_server.get());
  undo->Push([&grpc_server] {  // U6
    set_current_server(nullptr);
    grpc_server.reset();
  });
  spdlog::info("Server listening on {}", address);

  // A stop during start-up left STOP_PENDING: no RUNNING, no wait.
  if (ReportRunningIfStartPending()) grpc_server->Wait();

  console_events.stop();  // it unregisters on its way out
  spdlog::info("Shutting down...");
  undo.reset();
  report_stopped(0);
  private_service.reset();
  public_service.reset();
  return 0;
}
