// The operations that tell a client whether the server is there, what it is
// and what the driver counts. They take no lock and run no readiness check,
// so they answer before start-up and after a failed one; the flags they read
// are atomics, the configuration words do not change after loading.
#include <cstdint>
#include <string>

#include "proto/ping_answer_mask.h"
#include "server/core/dravo_service.h"
#include "server/hw/driver/driver_ioctls.h"
#include "server/store/versions.h"

namespace {

// The GPU family the server reports to clients.
constexpr std::int32_t kReportedGpuType = 13;

}  // namespace

grpc::Status DravoService::Ping(const dvapi::PingRequest& request, dvapi::PingReply& reply) {
  reply.set_seed(request.seed() ^ dvapi::PingAnswerMask);
  return grpc::Status::OK;
}

grpc::Status DravoService::Version(const dvapi::VersionRequest&, dvapi::VersionReply& reply) {
  reply.set_server_version(std::string(build_version_text()));
  reply.set_uuid_low(config_uuid_low_);
  reply.set_uuid_high(config_uuid_high_);
  reply.set_gpu_type(kReportedGpuType);
  reply.set_product_line(std::string(product_line_name()));
  return grpc::Status::OK;
}

grpc::Status DravoService::ServiceStatus(const dvapi::ServiceStatusRequest&,
                                         dvapi::ServiceStatusReply& reply) {
  reply.set_service_ready(readiness_.started());
  reply.set_controller_available(true);
  reply.set_need_reboot(readiness_.reboot_needed());
  return grpc::Status::OK;
}

grpc::Status DravoService::Test(const dvapi::TestRequest&, dvapi::TestReply& reply) {
  DriverTestInfo counters{};
  // The command wrapper logs the driver's error.
  if (ioctl_get_test_info(*driver_, counters) != 0)
    return {grpc::StatusCode::INTERNAL, "Failed to get test info"};
  reply.set_total_gpu_request(static_cast<std::int32_t>(counters.total_gpu_request));
  reply.set_inflight_gpu_request(static_cast<std::int32_t>(counters.inflight_gpu_request));
  reply.set_total_cpu_request(static_cast<std::int32_t>(counters.total_cpu_request));
  reply.set_inflight_cpu_request(static_cast<std::int32_t>(counters.inflight_cpu_request));
  return grpc::Status::OK;
}

// A driver without a version answers OK all the same, with an empty text; the
// command wrapper logs the failure.
grpc::Status DravoService::ExtendedVersion(const dvapi::ExtendedVersionRequest&,
                                           dvapi::ExtendedVersionReply& reply) {
  std::string version;
  if (ioctl_get_driver_version(*driver_, version) == 0) reply.set_kmod_version(version);
  return grpc::Status::OK;
}

grpc::Status DravoService::NVMeoFTargetNoop(const google::protobuf::Message&,
                                            google::protobuf::Message&) {
  return grpc::Status::OK;
}

grpc::Status DravoService::RemoteTargetUnsupported(const google::protobuf::Message&,
                                                   google::protobuf::Message&) {
  return {grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows"};
}
