// Small API helpers of the commands: the ids a multi-id call did not fail, and the existing
// ids and free NVMe paths that shell completion offers. Each list function connects on its
// own with its own 300-second deadline; any failure gives an empty list.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dravoapi_public.pb.h"

namespace dravoctl::api {

// The ids no entry of `failed` names, in their order.
std::vector<std::uint32_t> FilterFailedIds(
    const std::vector<std::uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<dvapi::FailedIDStatus>& failed);

std::vector<std::string> GetExistPDIDs();
std::vector<std::string> GetExistDGIDs();
std::vector<std::string> GetExistVDIDs(std::uint32_t dg_id);
// NVMe device paths that can still become physical drives.
std::vector<std::string> GetAvailableNVMes();

}  // namespace dravoctl::api
