// The LED and SED-key settings of the configuration record. Every change is
// committed at once; a refusal, or a commit that could not write dravo.conf,
// changes nothing. Keys go straight into the sealed key store and are never
// logged or answered: describe names GUIDs.
#include <memory>
#include <string>

#include "proto/device_guid.h"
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

// Steps stored under a pattern that does not exist would never be shown, yet
// be kept in dravo.conf and replayed at every start.
grpc::Status check_special_patterns(const dvapi::LedConfig& led) {
  for (const auto& [pattern, steps] : led.special_pattern())
    if (!dvapi::LedPattern_IsValid(pattern))
      return operation_failure(kConfigEditLog, grpc::StatusCode::INVALID_ARGUMENT,
                               "Invalid special_pattern key: " + std::to_string(pattern));
  return grpc::Status::OK;
}

// The LED settings go to the manager and the record together, so that what
// is shown is what a restart would show.
void apply_led_config(DravoLedManager& leds, dvapi::DravoConfig& config,
                      const dvapi::LedConfig& led) {
  // The LED manager defaults what the configuration leaves out, with a warning.
  leds.set_config(led);
  config_set_led_config(config, led);
}

void clear_led_config(DravoLedManager& leds, dvapi::DravoConfig& config) {
  leds.clear_config();
  config.clear_led_conf();
}

// The undo steps of these operations: the part of the record as it was, its
// presence included, and the LED manager with it.
// The record outlives the operation whose local list holds the step.
RollbackList::Step led_restorer(std::shared_ptr<DravoLedManager> leds, dvapi::DravoConfig& config) {
  if (!config.has_led_conf())
    return [leds, &config] {
      service_lock.assert_held();
      clear_led_config(*leds, config);
    };
  return [leds, &config, before = config.led_conf()] {
    service_lock.assert_held();
    apply_led_config(*leds, config, before);
  };
}

RollbackList::Step sed_restorer(dvapi::DravoConfig& config) {
  if (!config.has_sed_conf())
    return [&config] {
      service_lock.assert_held();
      config.clear_sed_conf();
    };
  return [&config, before = config.sed_conf()] {
    service_lock.assert_held();
    *config.mutable_sed_conf() = before;
  };
}

// An empty key would stand in for the drive's own: the drive is then not unlocked and
// stays locked at its next start. Checked before any key is taken.
grpc::Status refuse_empty_sed_keys(const dvapi::SedConfig& keys) {
  for (const auto& [guid, key] : keys.key_map())
    for (const auto& [range, text] : key.range_key())
      if (text.empty())
        return operation_failure(kConfigEditLog, grpc::StatusCode::INVALID_ARGUMENT,
                                 "Empty SED key of " + guid);
  return grpc::Status::OK;
}

// No drive reports such a GUID; the text is not repeated, since its control
// characters would reach the log and the caller's terminal.
grpc::Status refuse_foreign_sed_guids(const dvapi::SedConfig& keys) {
  for (const auto& [guid, key] : keys.key_map())
    if (!dvapi::IsDeviceGuid(guid))
      return operation_failure(kConfigEditLog, grpc::StatusCode::INVALID_ARGUMENT,
                               "Invalid SED GUID: a control character or above 223 bytes");
  return grpc::Status::OK;
}

}  // namespace

grpc::Status DravoService::ConfigEdit(const dvapi::ConfigEditRequest& request,
                                      dvapi::ConfigEditReply&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  RollbackList undo;
  switch (request.type()) {
    case dvapi::CT_LED:
      if (grpc::Status refusal = check_special_patterns(request.led_conf()); !refusal.ok())
        return refusal;
      undo.Push(led_restorer(led_manager_, inventory_.mutable_config()));
      apply_led_config(*led_manager_, inventory_.mutable_config(), request.led_conf());
      break;
    case dvapi::CT_SED: {
      if (grpc::Status refusal = refuse_foreign_sed_guids(request.sed_conf()); !refusal.ok())
        return refusal;
      if (grpc::Status refusal = refuse_empty_sed_keys(request.sed_conf()); !refusal.ok())
        return refusal;
      // A key that cannot be sealed would be lost at the next start: the
      // undo list keeps the earlier keys whole, and the answer says so.
      undo.Push(sed_restorer(inventory_.mutable_config()));
      for (const auto& [guid, key] : request.sed_conf().key_map())
        for (const auto& [range, text] : key.range_key())
          if (config_set_sed_key(inventory_.mutable_config(), guid, range, text) < 0)
            return operation_failure(kConfigEditLog, grpc::StatusCode::INTERNAL,
                                     "Failed to store SED key of " + guid);
      break;
    }
    default: return unknown_type(request.type());
  }
  return commit_.CommitOrUndo(undo, kConfigEditLog);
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
      *reply.mutable_led_conf() = inventory_.config().led_conf();
      return grpc::Status::OK;
    case dvapi::CT_SED:
      for (const auto& [guid, key] : inventory_.config().sed_conf().key_map())
        reply.mutable_sed_reply()->add_guids(guid);
      return grpc::Status::OK;
    default: return unknown_type(request.type());
  }
}

grpc::Status DravoService::ConfigDelete(const dvapi::ConfigDeleteRequest& request,
                                        dvapi::ConfigDeleteReply&) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  RollbackList undo;
  switch (request.type()) {
    case dvapi::CT_LED:
      undo.Push(led_restorer(led_manager_, inventory_.mutable_config()));
      clear_led_config(*led_manager_, inventory_.mutable_config());
      break;
    case dvapi::CT_SED: {
      const dvapi::SedDeleteRequest& sed = request.sed_req();
      undo.Push(sed_restorer(inventory_.mutable_config()));
      if (sed.flags() == 1) {
        inventory_.mutable_config().mutable_sed_conf()->clear_key_map();
        break;
      }
      // Only range 0 is looked up, whatever the request names.
      if (!config_has_sed_key(inventory_.config(), sed.guid(), 0))
        return operation_failure(kQuietRefusal, grpc::StatusCode::NOT_FOUND,
                                 sed.guid() + " not found in SED key map");
      config_remove_sed_key(inventory_.mutable_config(), sed.guid(), 0);
      break;
    }
    default: return unknown_type(request.type());
  }
  return commit_.CommitOrUndo(undo, kConfigEditLog);
}
