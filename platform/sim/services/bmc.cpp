/*
 * Answers IPMI requests from an ordered list of rules, parsed from the machine file or scripted at
 * run time. answer() logs the request and returns the response of the first rule that matches. One
 * mutex guards the rules, the log and the presence flag.
 */
#include "platform/sim/services/bmc.h"

#include <algorithm>

#include <yaml-cpp/yaml.h>

#include "platform/sim/machine_file.h"

namespace sim {
namespace {

// Read as a wider number first, so 0x100 is refused with its place in the file instead of being
// cut to 0.
std::uint8_t byte_of(const YAML::Node& node) {
  const unsigned value = node.as<unsigned>();
  if (value > 0xFF) throw YAML::Exception(node.Mark(), "not a byte: " + node.as<std::string>());
  return static_cast<std::uint8_t>(value);
}

// A missing node yields no bytes, so a rule without request_data has an empty prefix and matches
// any data.
std::vector<std::uint8_t> bytes_of(const YAML::Node& node) {
  std::vector<std::uint8_t> out;
  for (const auto& b : node) out.push_back(byte_of(b));
  return out;
}

IpmiRule parse_rule(const YAML::Node& node) {
  IpmiRule rule;
  rule.network_function = byte_of(node["netfn"]);
  rule.command = byte_of(node["cmd"]);
  rule.request_prefix = bytes_of(node["request_data"]);
  rule.response.completion_code = node["completion_code"] ? byte_of(node["completion_code"]) : 0;
  rule.response.data = bytes_of(node["response_data"]);
  rule.response.provider_error = static_cast<plat::HRESULT>(node["provider_error"].as<std::uint32_t>(0));
  return rule;
}

// The size test must come before std::equal, which would read past the end of a shorter request.
// Prefix 01 matches data 01 FF but not empty data.
bool matches(const IpmiRule& rule, const IpmiRequest& request) {
  return rule.network_function == request.network_function && rule.command == request.command &&
         rule.request_prefix.size() <= request.data.size() &&
         std::equal(rule.request_prefix.begin(), rule.request_prefix.end(), request.data.begin());
}

}  // namespace

Bmc& Bmc::instance() {
  static Bmc bmc;
  return bmc;
}

Bmc::Bmc() { load_machine_file(); }

// Drops scripted rules and the request log too. The YAML is the copy already loaded, so later
// edits to the file have no effect.
void Bmc::load_machine_file() {
  const YAML::Node section = machine_file()["bmc"];
  present_ = section["present"].as<bool>(true);
  rules_.clear();
  for (const auto& rule : section["responses"]) rules_.push_back(parse_rule(rule));
  requests_.clear();
}

bool Bmc::present() const {
  AnnotatedLock lock(mutex_);
  return present_;
}

void Bmc::set_present(bool present) {
  AnnotatedLock lock(mutex_);
  present_ = present;
}

void Bmc::script(IpmiRule rule) {
  AnnotatedLock lock(mutex_);
  // Goes to the front because answer() stops at the first match.
  rules_.insert(rules_.begin(), std::move(rule));
}

void Bmc::reset() {
  AnnotatedLock lock(mutex_);
  load_machine_file();
}

std::vector<IpmiRequest> Bmc::requests() const {
  AnnotatedLock lock(mutex_);
  return requests_;
}

IpmiResponse Bmc::answer(IpmiRequest request) {
  AnnotatedLock lock(mutex_);
  // Logged before matching, so requests that no rule answers are recorded as well.
  requests_.push_back(request);
  for (const IpmiRule& rule : rules_)
    if (matches(rule, request)) return rule.response;
  return {kIpmiInvalidCommand, {}, 0};
}

}  // namespace sim
