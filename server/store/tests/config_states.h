// For sweeps that judge a record against the two states a change moves
// between: which one it holds, compared field by field once the caller's
// normalisation took out what may differ (the epoch at least), and how it
// differs from each when it holds neither.
#pragma once

#include <string>
#include <utility>

#include <google/protobuf/util/message_differencer.h>

#include "dravoapi_private.pb.h"

namespace config_states {

inline constexpr int kNeither = 0, kBefore = 1, kInFlight = 2;

// All three records normalised alike.
inline int state_of(const dvapi::DravoConfig& record, const dvapi::DravoConfig& before,
                    const dvapi::DravoConfig& in_flight) {
  if (google::protobuf::util::MessageDifferencer::Equals(record, before)) return kBefore;
  if (google::protobuf::util::MessageDifferencer::Equals(record, in_flight)) return kInFlight;
  return kNeither;
}

inline std::string difference(const dvapi::DravoConfig& record, const dvapi::DravoConfig& before,
                              const dvapi::DravoConfig& in_flight) {
  std::string text;
  for (const auto& [name, state] : {std::pair{"before", &before}, std::pair{"in flight", &in_flight}}) {
    std::string difference;
    google::protobuf::util::MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&difference);
    differencer.Compare(*state, record);
    text += std::string("\n  against the state ") + name + ":\n" + difference;
  }
  return text;
}

}  // namespace config_states
