// DravoService::DeletePD: free drives leave the service (PdRoster).
#include "server/core/dravo_service.h"

grpc::Status DravoService::DeletePD(const dvapi::PhysicalDriveDeleteParameter& parameter,
                                    dvapi::PhysicalDriveDeleteReply& reply) {
  ServiceLock lock(service_mutex_);
  return pd_roster_.Delete(parameter, reply);
}
