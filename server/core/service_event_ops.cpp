// The event log through the API: the stored events of a window, the purge,
// and the catalogue clients format events with. The server formats nothing.
#include <vector>

#include "server/core/dravo_service.h"
#include "server/core/operation_frame.h"
#include "server/store/event_db.h"

namespace {

constexpr OperationLog kEventLog{""};

}  // namespace

grpc::Status DravoService::EventList(const dvapi::EventListRequest& request,
                                     dvapi::EventListReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  // The event types of the request are not a filter: every type is listed.
  std::vector<EventRecord> records;
  if (platform_.event_db->list_events(request.starttime(), request.endtime(), request.severity(), records) != 0)
    return operation_failure(kEventLog, grpc::StatusCode::INTERNAL,
                             "Failed to retrieve events from Event DB");
  for (const EventRecord& record : records) {
    dvapi::EventInfo& info = *reply.add_event_list();
    info.set_id(record.id);
    info.set_epoch(record.epoch);
    info.set_severity(static_cast<dvapi::EventSeverity>(record.severity));
    info.set_message_version(record.message_version);
    info.set_event_type(static_cast<std::uint64_t>(record.event_type));
    info.mutable_event_keys()->insert(record.event_keys.begin(), record.event_keys.end());
  }
  return grpc::Status::OK;
}

grpc::Status DravoService::EventDelete(const dvapi::EventDeleteRequest& request, dvapi::Void&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  if (platform_.event_db->purge_events(request.epoch(), request.entries()) < 0)
    return operation_failure(kEventLog, grpc::StatusCode::INTERNAL,
                             "Failed to purge events from Event DB");
  return grpc::Status::OK;
}

// No readiness check, but before start-up (or after a failed one) there is no
// event log to read: then the readiness refusal is the answer.
grpc::Status DravoService::EventJson(const dvapi::EventJsonRequest&, dvapi::EventJsonReply& reply) {
  ServiceLock lock(service_mutex_);
  if (!platform_.event_db) return CheckServiceReady();
  reply.mutable_eventjson_map()->insert(platform_.event_db->event_names().begin(),
                                        platform_.event_db->event_names().end());
  return grpc::Status::OK;
}
