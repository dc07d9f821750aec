// The S.M.A.R.T. health log of the physical drive page: 22 entries in a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/internal/dvoutput/json_text.h"
#include "dravoapi_public.pb.h"

namespace dravoctl::subcmd {

struct KeyValue {
  std::string K, V;
};
// {"Key": .., "Value": ..}.
void to_json(dvoutput::ordered_json& j, const KeyValue& kv);

// The decimal text of high x 2^64 + low.
std::string parseBigIntToString(std::uint64_t low, std::uint64_t high);
std::vector<KeyValue> parseSMARTLog(const dvapi::NVMeSMARTLog& log);

}  // namespace dravoctl::subcmd
