// The LED and SED-key settings of the configuration record. Every change is
// committed at once; a refusal changes nothing. Keys go straight into the
// sealed key store and are never logged or answered: describe names GUIDs.
#include <string>

#include "server/core/dravo_service.h"
#include "server/core/operation_frame.h"
#include "server/led/led_manager.h"
#include "server/core/config_records.h"
#include "server/store/sed_key_store.h"

namespace {

// The refusals of these operations are answered without a log line.
constexpr OperationLog kQuietRefusal{"", spdlog::level::off};
constexpr OperationLog kConfigEditLog{"ConfigEdit: "};

grpc::Status unknown_type(int type) {
  return operation_failure(kQuietRefusal, grpc::StatusCode::NOT_FOUND,
                           "Unknown config type: " + std::to_string(type));
}

}  // namespace

grpc::Status DravoService::ConfigEdit(const dvapi::ConfigEditRequest& request,
                                      dvapi::ConfigEditReply&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  switch (request.type()) {
    case dvapi::CT_LED:
      // The LED manager defaults what the configuration leaves out, with a warning.
      led_manager_->set_config(request.led_conf());
      config_set_led_config(*config_, request.led_conf());
      break;
    case dvapi::CT_SED: {
      // A key that cannot be sealed would be lost at the next start: keep the
      // earlier keys whole and say so rather than answer OK.
      const dvapi::SedConfig before = config_->sed_conf();
      for (const auto& [guid, key] : request.sed_conf().key_map())
        for (const auto& [range, text] : key.range_key())
          if (config_set_sed_key(*config_, guid, range, text) < 0) {
            *config_->mutable_sed_conf() = before;
            return operation_failure(kConfigEditLog, grpc::StatusCode::INTERNAL,
                                     "Failed to store SED key of " + guid);
          }
      break;
    }
    default: return unknown_type(request.type());
  }
  return commit_answer(Commit(), kConfigEditLog);
}

grpc::Status DravoService::ConfigDescribe(const dvapi::ConfigDescribeRequest& request,
                                          dvapi::ConfigDescribeReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  switch (request.type()) {
    case dvapi::CT_LED:
      if (!led_manager_->enabled())
        return operation_failure(kQuietRefusal, grpc::StatusCode::NOT_FOUND,
                                 "LED config does not exist");
      *reply.mutable_led_conf() = config_->led_conf();
      return grpc::Status::OK;
    case dvapi::CT_SED:
      for (const auto& [guid, key] : config_->sed_conf().key_map())
        reply.mutable_sed_reply()->add_guids(guid);
      return grpc::Status::OK;
    default: return unknown_type(request.type());
  }
}

grpc::Status DravoService::ConfigDelete(const dvapi::ConfigDeleteRequest& request,
                                        dvapi::ConfigDeleteReply&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  switch (request.type()) {
    case dvapi::CT_LED:
      led_manager_->clear_config();
      config_->clear_led_conf();
      break;
    case dvapi::CT_SED: {
      const dvapi::SedDeleteRequest& sed = request.sed_req();
      if (sed.flags() == 1) {
        config_->mutable_sed_conf()->clear_key_map();
        break;
      }
      // Only range 0 is looked up, whatever the request names.
      if (!config_has_sed_key(*config_, sed.guid(), 0))
        return operation_failure(kQuietRefusal, grpc::StatusCode::NOT_FOUND,
                                 sed.guid() + " not found in SED key map");
      config_remove_sed_key(*config_, sed.guid(), 0);
      break;
    }
    default: return unknown_type(request.type());
  }
  return commit_answer(Commit(), kConfigEditLog);
}
