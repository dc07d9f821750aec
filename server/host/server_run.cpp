#include "server/host/server_run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>

#include "platform/annotated_mutex.h"
#include "server/core/dravo_service.h"
#include "server/base/rollback_list.h"
#include "server/host/async_api_service.h"
#include "server/host/console_device_thread.h"
#include "server/host/device_notify.h"
#include "server/host/management_listener.h"
#include "server/host/port_holder.h"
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
grpc::Server* guest_server DRAVO_GUARDED_BY(server_mutex) = nullptr;  // owned by the run
ManagementListener* listener DRAVO_GUARDED_BY(server_mutex) = nullptr;  // owned by the run

void set_current_service(const std::shared_ptr<DravoService>& core) {
  AnnotatedLock lock(service_mutex);
  service = core;
}

void set_current_server(grpc::Server* running, grpc::Server* guests,
                        ManagementListener* accepting) {
  AnnotatedLock lock(server_mutex);
  server = running;
  guest_server = guests;
  listener = accepting;
}

// The core refused to stop after a GPU error: its threads still run, so it
// must not be destroyed. The process ends at once.
[[noreturn]] void force_exit_after_gpu_assert() {
  spdlog::error("GPU Asserted: Force shutdown required.");
  ReportServiceStatus(plat::SERVICE_STOPPED, kErrorServiceSpecificError, 0);
  spdlog::default_logger()->flush();
  std::_Exit(static_cast<int>(kErrorServiceSpecificError));
}

// The administrators' server and the guests' (management_listener.h), each
// with its own instances of the services; nothing when either cannot start.
struct GrpcServers {
  std::unique_ptr<grpc::Server> administrators;
  std::unique_ptr<grpc::Server> guests;
};

GrpcServers start_grpc_servers(ManagementListener& accepting,
                               const std::vector<grpc::Service*>& services,
                               const std::vector<grpc::Service*>& guest_services) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder, guest_builder;
  accepting.Attach(builder);
  accepting.AttachGuests(guest_builder);
  for (grpc::Service* registered : services) builder.RegisterService(registered);
  for (grpc::Service* registered : guest_services) guest_builder.RegisterService(registered);
  GrpcServers started{builder.BuildAndStart(), nullptr};
  if (started.administrators) started.guests = guest_builder.BuildAndStart();
  if (!started.guests) return {};
  accepting.Start();
  return started;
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
  if (listener) listener->Stop();
  const auto deadline =
      std::chrono::system_clock::now() + std::chrono::seconds(kServerShutdownDeadlineSeconds);
  if (guest_server) guest_server->Shutdown(deadline);
  if (server) server->Shutdown(deadline);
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

namespace {

// One life of the server: each start step either goes on or ends the run the
// same way (undo what was built, report STOPPED with its exit code). The
// members are declared in the order they are made, so they go newest first.
class ServerRun {
 public:
  int Run();

 private:
  // Undoes what was built and reports STOPPED with `exit_code`; `rc`.
  int Stop(plat::DWORD exit_code, int rc);
  bool OpenDriver();
  bool LoadConfiguration();
  void CreateCore();
  void StartApiServices();
  void InitializeCore();
  bool RegisterDeviceEvents();
  bool StartGrpcServer();
  void Serve();

  ServerInstanceLock instance_;
  std::unique_ptr<RollbackList> undo_;
  DravoHandlePtr driver_;
  std::optional<ControllerConfigCopies> copies_;
  std::shared_ptr<dvapi::DravoConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<DravoService> core_;
  std::unique_ptr<DravoPublicService> public_service_;
  std::unique_ptr<DravoPrivateAPIService> private_service_;
  std::unique_ptr<DravoAsyncAPIService> async_service_;
  // The guest server's own: they refuse every method but those any account
  // may call, and so never reach the core for another.
  std::unique_ptr<DravoPublicService> guest_public_service_;
  std::unique_ptr<DravoPrivateAPIService> guest_private_service_;
  std::unique_ptr<DravoAsyncAPIService> guest_async_service_;
  ConsoleDeviceEventThread console_events_;
  std::unique_ptr<ManagementListener> listener_;
  GrpcServers grpc_servers_;
};

int ServerRun::Stop(plat::DWORD exit_code, int rc) {
  undo_.reset();
  // The mutex goes before STOPPED is reported, so a restart the report allows
  // does not find it still held.
  instance_.release();
  ReportServiceStatus(plat::SERVICE_STOPPED, exit_code, 0);
  return rc;
}

bool ServerRun::OpenDriver() {
  driver_ = OpenDriverInterface();
  if (!driver_) {
    spdlog::error("Failed to open dravo kernel interface");
    return false;
  }
  undo_->Push([this] { driver_.reset(); });  // U1
  spdlog::info("Dravo Server starting v{}... (PID: {})", DRAVO_VERSION_TEXT, ::getpid());
  if (std::string version; ioctl_get_driver_version(*driver_, version) >= 0)
    spdlog::info("dravo kernel driver version: {}", version);
  return true;
}

bool ServerRun::LoadConfiguration() {
  copies_.emplace(driver_);
  config_ = get_config(&*copies_);
  if (!config_) {
    spdlog::error("Failed to initialize dravo config");
    return false;
  }
  return true;
}

void ServerRun::CreateCore() {
  const int cpu_count = ioctl_get_cpu_nr(*driver_);
  spdlog::info("System have {} cpus", cpu_count);
  notifier_ = ResourceUpdateNotifier::GetInstance();
  // A failed query (-5) compares as a large unsigned count and so gives the limit.
  const unsigned cpu_limit =
      std::min(static_cast<unsigned>(cpu_count), static_cast<unsigned>(kMaxServiceCpus));
  core_ = std::make_shared<DravoService>(driver_, config_, notifier_, static_cast<int>(cpu_limit));
  set_current_service(core_);
  undo_->Push([this] {  // U2
    set_current_service(nullptr);
    core_.reset();
  });
}

void ServerRun::StartApiServices() {
  public_service_ = std::make_unique<DravoPublicService>(core_);
  private_service_ = std::make_unique<DravoPrivateAPIService>(core_);
  async_service_ = std::make_unique<DravoAsyncAPIService>(notifier_, core_);
  async_service_->Initialize();
  guest_public_service_ = std::make_unique<DravoPublicService>(core_);
  guest_private_service_ = std::make_unique<DravoPrivateAPIService>(core_);
  guest_async_service_ = std::make_unique<DravoAsyncAPIService>(notifier_, nullptr);
  undo_->Push([this] {  // U3
    async_service_->Shutdown();
    async_service_.reset();
  });
}

void ServerRun::InitializeCore() {
  // Console mode: the window thread registers at once, so events may reach
  // the core while it initialises (the handlers wait for its lock).
  if (console_mode()) console_events_.start(driver_->get());
  core_->Initialize();  // a failure leaves the core uninitialised; the API still reports it
  undo_->Push([this] {  // U4
    if (!core_->Shutdown()) force_exit_after_gpu_assert();
    core_.reset();
  });
}

bool ServerRun::RegisterDeviceEvents() {
  if (!console_mode() && !RegisterDeviceNotify(driver_->get())) {
    spdlog::error("Failed to register device interface notify");
    UnregisterDeviceNotify();
    return false;
  }
  undo_->Push(UnregisterDeviceNotify);  // U5
  return true;
}

bool ServerRun::StartGrpcServer() {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // A taken port fails here as it does on the platform, and is not shared.
  listener_ = ManagementListener::Open(port);
  if (listener_)
    grpc_servers_ = start_grpc_servers(
        *listener_, {public_service_.get(), private_service_.get(), async_service_.get()},
        {guest_public_service_.get(), guest_private_service_.get(), guest_async_service_.get()});
  if (!grpc_servers_.administrators) {
    spdlog::error("Failed to start gRPC server on {}", address);
    listener_.reset();
    log_port_holder(port);
    console_events_.stop();
    return false;
  }
  set_current_server(grpc_servers_.administrators.get(), grpc_servers_.guests.get(),
                     listener_.get());
  undo_->Push([this] {  // U6
    set_current_server(nullptr, nullptr, nullptr);
    listener_->Stop();
    grpc_servers_ = {};
    listener_.reset();
  });
  spdlog::info("Server listening on {}", address);
  return true;
}

void ServerRun::Serve() {
  // A stop during start-up left STOP_PENDING: no RUNNING, no wait.
  if (ReportRunningIfStartPending()) grpc_servers_.administrators->Wait();
  console_events_.stop();  // it unregisters on its way out
  spdlog::info("Shutting down...");
}

// Each management connection takes a descriptor: the server may hold as many
// as the process's hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    spdlog::warn("Cannot raise the descriptor limit to {}: {}", limit.rlim_max, std::strerror(errno));
}

int ServerRun::Run() {
  raise_descriptor_limit();
  // Before anything else: a second server must not touch the driver, the drives
  // or the configuration of the one that runs.
  if (!instance_.acquire()) {
    ReportServiceStatus(plat::SERVICE_STOPPED, kErrorAlreadyExists, 0);
    return -EBUSY;
  }
  if (port < kMinPort || port > kMaxPort) {
    spdlog::error("Invalid server port {}", port);
    return Stop(kErrorInvalidParameter, -EINVAL);
  }
  // Once a start: every drive that starts asks, and the file is the same.
  install_server_settings_reader([settings = read_server_settings()] { return settings; });
  undo_ = std::make_unique<RollbackList>();
  std::fill_n(reinterpret_cast<unsigned char*>(host_nvme_qps().data()), sizeof(NvmeQueuePairTable),
              0xFF);
  if (!OpenDriver()) return Stop(kErrorDevNotExist, -ENODEV);
  if (!LoadConfiguration()) return Stop(kErrorInvalidHandle, -EBADF);
  CreateCore();
  StartApiServices();
  InitializeCore();
  if (!RegisterDeviceEvents()) return Stop(kErrorInvalidHandle, -EINVAL);
  StartupControllerCleanup(*copies_);
  if (!StartGrpcServer()) return Stop(kErrorAddressAlreadyInUse, -EIO);
  Serve();
  Stop(0, 0);
  private_service_.reset();
  public_service_.reset();
  guest_private_service_.reset();
  guest_public_service_.reset();
  return 0;
}

}  // namespace

int RunServer() {
  ServerRun run;
  return run.Run();
}
