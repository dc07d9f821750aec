/*
 * Turns the machine file's GPU section into a facts record, or into an error text that names the
 * first bad key and, where known, its line. Each field goes through a scalar reader that reports a
 * missing key or a bad conversion as false, and the text fields then go through a parser of their
 * own. Fields are checked in a fixed order and the first failure ends the parse.
 */
#include "platform/sim/gpu/gpu_facts.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace sim {
namespace {

// The value at `key` of a map, or an undefined node. (operator[] of a const
// node gives a node that throws on every question when the key is missing.)
YAML::Node value_at(const YAML::Node& map, const char* key) {
  // A node that is not a map also gives an undefined node, so a plain scalar as the section fails
  // at its first key. Of duplicate keys, the first wins.
  if (map.IsMap())
    for (const auto& entry : map)
      if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

// Reads one scalar; yaml-cpp reports a bad conversion by exception, which stops here.
template <class T>
bool read(const YAML::Node& parent, const char* key, T& out) {
  const YAML::Node node = value_at(parent, key);
  if (!node.IsScalar()) return false;
  try {
    out = node.as<T>();
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

bool parse_pci(const std::string& text, GpuFacts& f) {
  int used = 0;
  // %n stores how many characters were consumed and does not add to the result of 4. Comparing it
  // with the length refuses trailing text: "0000:01:00.0" uses 12 of 12, while "0000:01:00.0x"
  // uses 12 of 13.
  return std::sscanf(text.c_str(), "%4x:%2x:%2x.%1x%n", &f.pci_domain, &f.pci_bus, &f.pci_device,
                     &f.pci_function, &used) == 4 &&
         static_cast<std::size_t>(used) == text.size();
}

bool parse_uuid(const std::string& text, GpuFacts& f) {
  static constexpr char kPrefix[] = "GPU-";
  static constexpr int kGroupEnds[] = {4, 6, 8, 10, 16};  // in bytes
  if (text.rfind(kPrefix, 0) != 0) return false;
  std::string hex;
  // Hyphens are dropped wherever they stand and the digits lowered, so the input's grouping does
  // not matter; uuid_text is rebuilt below in one uniform form.
  for (char c : text.substr(sizeof kPrefix - 1))
    if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (hex.size() != 32) return false;
  f.uuid_text = kPrefix;
  int group = 0;
  for (int i = 0; i < 16; ++i) {
    unsigned byte = 0;
    // Both digits are tested first because %2x alone would also take a sign or leading space,
    // reading "+a" as 10.
    if (!std::isxdigit(static_cast<unsigned char>(hex[2 * i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[2 * i + 1])) ||
        std::sscanf(hex.c_str() + 2 * i, "%2x", &byte) != 1)
      return false;
    f.uuid[i] = static_cast<unsigned char>(byte);
    f.uuid_text += hex.substr(2 * i, 2);
    // The first hyphen follows byte 4, that is i = 3. After byte 16 the group becomes 5, so no
    // hyphen is added at the end, and the loop stops before kGroupEnds is read past its last
    // entry.
    if (i + 1 == kGroupEnds[group] && ++group < 5) f.uuid_text += '-';
  }
  return true;
}

bool parse_compute_capability(const std::string& text, GpuFacts& f) {
  int used = 0;
  // "8.6" gives major 8 and minor 6; "8.6a" is refused because one character is left over.
  return std::sscanf(text.c_str(), "%d.%d%n", &f.cc_major, &f.cc_minor, &used) == 2 &&
         static_cast<std::size_t>(used) == text.size();
}

bool parse_driver_model(const std::string& text, GpuFacts& f) {
  if (text == "WDDM")
    f.driver_model = plat::NVML_DRIVER_WDDM;
  else if (text == "TCC")
    f.driver_model = plat::NVML_DRIVER_WDM;
  else if (text == "MCDM")
    f.driver_model = plat::NVML_DRIVER_MCDM;
  else
    return false;
  return true;
}

bool parse_clocks(const YAML::Node& clocks, GpuFacts& f) {
  // The reads come before the comparisons, so the order min <= current <= max is tested on values
  // just parsed. The thermal limit is not compared with them.
  return clocks.IsMap() && read(clocks, "sm_mhz", f.sm_clock_mhz) &&
         read(clocks, "sm_min_mhz", f.sm_clock_min_mhz) &&
         read(clocks, "sm_max_mhz", f.sm_clock_max_mhz) &&
         read(clocks, "thermal_limit_mhz", f.thermal_limit_mhz) &&
         f.sm_clock_min_mhz <= f.sm_clock_mhz && f.sm_clock_mhz <= f.sm_clock_max_mhz;
}

}  // namespace

int parse_gpu_facts(const YAML::Node& section, GpuFacts& facts, std::string& error) {
  // Clearing first keeps values of an earlier parse out of the result. After a failure the record
  // may be partly filled.
  facts = {};
  // No section is a valid machine without a GPU: the result is 0 and present is not set.
  if (!section.IsDefined() || section.IsNull()) return 0;
  std::string text;
  // The line of the value, or of the section when the key is missing.
  const auto fail = [&](const char* key) {
    const YAML::Node value = value_at(section, key);
    const YAML::Mark mark = value.IsDefined() ? value.Mark() : section.Mark();
    error = mark.line >= 0 ? "line " + std::to_string(mark.line + 1) + ": " : "";
    error += std::string("gpu.") + key + " is missing or malformed";
    return -EINVAL;
  };
  if (!read(section, "pci", text) || !parse_pci(text, facts)) return fail("pci");
  if (!read(section, "uuid", text) || !parse_uuid(text, facts)) return fail("uuid");
  if (!read(section, "sm_count", facts.sm_count) || facts.sm_count <= 0) return fail("sm_count");
  if (!read(section, "compute_capability", text) || !parse_compute_capability(text, facts))
    return fail("compute_capability");
  if (!read(section, "shared_memory_per_block", facts.shared_memory_per_block))
    return fail("shared_memory_per_block");
  if (!read(section, "shared_memory_per_block_optin", facts.shared_memory_per_block_optin))
    return fail("shared_memory_per_block_optin");
  if (!read(section, "stack_size", facts.stack_size)) return fail("stack_size");
  if (!read(section, "driver_version", facts.driver_version)) return fail("driver_version");
  // A bad value inside the clocks map is reported as gpu.clocks, at the position of the whole map.
  if (!parse_clocks(value_at(section, "clocks"), facts)) return fail("clocks");
  if (!read(section, "driver_model", text) || !parse_driver_model(text, facts))
    return fail("driver_model");
  if (!read(section, "os_supports_mcdm", facts.os_supports_mcdm)) return fail("os_supports_mcdm");
  // Set last, so a section that failed on some key is not marked as a present GPU.
  facts.present = true;
  return 0;
}

}  // namespace sim
