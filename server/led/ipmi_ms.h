// Raw IPMI requests to the baseboard management controller through the
// Windows IPMI driver's WMI provider (ROOT\WMI, Microsoft_IPMI.RequestResponse).
// Each request opens the connection on the calling thread, runs and closes it
// again; one process-wide lock keeps requests one at a time (a leaf lock).
//
//   std::uint8_t response[20] = {};
//   std::uint32_t length = sizeof response;
//   std::uint8_t ccode = 0;
//   int rc = ipmi_request({0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}}, response, length, ccode);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::uint8_t kIpmiLun = 0;
inline constexpr std::uint8_t kIpmiResponderAddress = 0x20;

struct IpmiRawRequest {
  std::uint8_t network_function = 0;
  std::uint8_t command = 0;
  std::vector<std::uint8_t> data;
};

// 0 when the provider answered, whatever the completion code; -1 otherwise.
// A failure or a non-zero completion code is logged at debug level.
// `length` is the response capacity in and the response length out; bytes
// the BMC does not return are left as they were.
int ipmi_request(const IpmiRawRequest& request, std::uint8_t* response, std::uint32_t& length,
                 std::uint8_t& completion_code);

// Runs the commands of an enabled command text ("ipmitool raw 0x30 0x70 0x0c 0
// 1 && ..."), each with its own connection. The text is parsed whole first: a
// word that is no whole number up to 255, a command of fewer than two numbers
// or a network function outside 0x2C to 0x3F sends nothing and gives -5. 0 when
// every command was sent and answered with completion code 0; -5 when any was
// not (the rest still run).
int ipmi_run_raw_text(const std::string& text);
