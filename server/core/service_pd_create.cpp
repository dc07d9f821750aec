// DravoService::PDCreate: device texts become physical drives (PdRoster).
#include "server/core/dravo_service.h"

grpc::Status DravoService::PDCreate(const dvapi::PhysicalDriveCreateParameter& parameter,
                                    dvapi::PhysicalDriveCreateReply& reply) {
  ServiceLock lock(service_mutex_);
  return pd_roster_.Create(parameter, reply);
}
