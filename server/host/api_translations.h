// The requests the API services hand to the core in another form.
#pragma once

#include "dravoapi_private.pb.h"
#include "dravoapi_public.pb.h"

// Every device gets a new id (-1); replace false, since only the core's own
// replace path holds the service lock for it. The SED and lazy-doorbell
// fields of the request are not acted on here.
dvapi::PhysicalDriveCreateParameter pd_create_parameter(
    const dvapi::PhysicalDriveCreateRequest& request);

// The ids in order, replace false whatever the request says (see above).
dvapi::PhysicalDriveDeleteParameter pd_delete_parameter(
    const dvapi::PhysicalDriveDeleteRequest& request);

// The public creation request of the private one: name, group, size, all_size
// and description; no serial, no stripe-group ranges, not legacy.
dvapi::VirtualDriveCreateRequest vd_create_request(
    const dvapi::ExtendedVirtualDriveCreateRequest& request);

// vd_id and vd_uuid as the core left them, also after a failure.
void copy_created_vd(const dvapi::VirtualDriveCreateReply& created,
                     dvapi::ExtendedVirtualDriveCreateReply& reply);
