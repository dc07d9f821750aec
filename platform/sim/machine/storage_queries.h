// Answers of the storage queries (IOCTL_STORAGE_QUERY_PROPERTY and friends)
// in the platform's record layouts, shared by the disk, volume and NVMe
// controller devices.
#pragma once

#include "platform/sim/machine/device_object.h"
#include "platform/sim/machine/disk.h"
#include "platform/sim/machine/nvme_controller.h"

namespace sim {

// STORAGE_DEVICE_DESCRIPTOR with the texts behind it.
IoResult answer_device_descriptor(const DiskIdentity& identity, const IoctlRequest& request);
// STORAGE_DEVICE_ID_DESCRIPTOR with the designators behind it.
IoResult answer_device_id(const DiskIdentity& identity, const IoctlRequest& request);
// An NVMe protocol-specific query (identify, log page, feature).
IoResult answer_nvme_query(NvmeController& controller, const IoctlRequest& request);
// IOCTL_STORAGE_SET_PROPERTY carrying an NVMe Set Features.
IoResult answer_nvme_set_property(NvmeController& controller, const IoctlRequest& request);
// IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: a trim of the whole data set.
IoResult answer_trim(BlockStore& store, const IoctlRequest& request);

// The id of a property query, or -1 when the input is no STORAGE_PROPERTY_QUERY.
long query_property_id(const IoctlRequest& request);

// The name of a control code ("IOCTL_DISK_GET_LENGTH_INFO"), for fault knobs.
const char* ioctl_name(plat::DWORD code);

}  // namespace sim
