// The machine's baseboard management controller, behind the IPMI provider
// (ROOT\WMI Microsoft_IPMI.RequestResponse). It records every request and answers
// it from a script: the rules set here (newest first), then those of the machine
// file's `bmc:` section (first match wins). A request no rule matches gets
// completion code 0xC1 (invalid command) and no data.
//
//   bmc:
//     present: true            # false: the IPMI provider has no class and no instance
//     responses:
//       - {netfn: 0x06, cmd: 0x01, completion_code: 0x00, response_data: [0x20, 0x81]}
//       - {netfn: 0x30, cmd: 0xD5, request_data: [0x01], provider_error: 0x80041004}
//
// `request_data`, when given, must begin the request's data; `provider_error`
// makes the method call itself fail with that HRESULT. Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/win32_com.h"

namespace sim {

inline constexpr std::uint8_t kIpmiInvalidCommand = 0xC1;

struct IpmiRequest {
  std::uint8_t network_function = 0;
  std::uint8_t command = 0;
  std::uint8_t lun = 0;
  std::uint8_t responder_address = 0;
  std::vector<std::uint8_t> data;
};

struct IpmiResponse {
  std::uint8_t completion_code = 0;
  std::vector<std::uint8_t> data;  // after the completion code
  plat::HRESULT provider_error = 0;
};

struct IpmiRule {
  std::uint8_t network_function = 0;
  std::uint8_t command = 0;
  std::vector<std::uint8_t> request_prefix;
  IpmiResponse response;
};

class Bmc {
 public:
  static Bmc& instance();

  bool present() const;
  void set_present(bool present);
  // Adds a rule that takes precedence over every earlier one.
  void script(IpmiRule rule);
  // Back to the machine file's BMC, with no request recorded.
  void reset();

  std::vector<IpmiRequest> requests() const;
  // Records the request and answers it.
  IpmiResponse answer(IpmiRequest request);

 private:
  Bmc();
  void load_machine_file() DRAVO_REQUIRES(mutex_);

  mutable AnnotatedMutex mutex_;
  bool present_ DRAVO_GUARDED_BY(mutex_) = true;
  std::vector<IpmiRule> rules_ DRAVO_GUARDED_BY(mutex_);  // in the order they are tried
  std::vector<IpmiRequest> requests_ DRAVO_GUARDED_BY(mutex_);
};

}  // namespace sim
