/*
 * Copies API requests field by field into the messages the core takes, and the core's new ids back
 * into the reply. Fields not set here keep their protobuf defaults.
 */
#include "server/host/api_translations.h"

dvapi::PhysicalDriveCreateParameter pd_create_parameter(
    const dvapi::PhysicalDriveCreateRequest& request) {
  dvapi::PhysicalDriveCreateParameter parameter;
  // Both lists grow together, so entry i of pd_ids belongs to device i: two devices give the ids
  // -1, -1.
  for (const std::string& device : request.nvme_devs()) {
    parameter.add_nvme_devs(device);
    parameter.add_pd_ids(-1);
  }
  parameter.set_door_bell_forward(request.door_bell_forward());
  parameter.set_restricted_size(request.restricted_size());
  parameter.set_replace(false);
  parameter.set_uuid(0);
  parameter.set_no_metadata(false);
  return parameter;
}

dvapi::PhysicalDriveDeleteParameter pd_delete_parameter(
    const dvapi::PhysicalDriveDeleteRequest& request) {
  dvapi::PhysicalDriveDeleteParameter parameter;
  *parameter.mutable_pd_ids() = request.pd_ids();
  parameter.set_replace(false);
  return parameter;
}

dvapi::VirtualDriveCreateRequest vd_create_request(
    const dvapi::ExtendedVirtualDriveCreateRequest& request) {
  dvapi::VirtualDriveCreateRequest create;
  create.set_name(request.name());
  create.set_dg_id(request.dg_id());
  create.set_size(request.size());
  create.set_all_size(request.all_size());
  create.set_description(request.description());
  return create;
}

// Sets these two fields alone; anything else in the reply stays as the caller left it.
void copy_created_vd(const dvapi::VirtualDriveCreateReply& created,
                     dvapi::ExtendedVirtualDriveCreateReply& reply) {
  reply.set_vd_id(created.vd_id());
  reply.set_vd_uuid(created.vd_uuid());
}
