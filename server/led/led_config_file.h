// LED configuration files: one YAML map whose keys fill a LedConfig.
//
//   dvapi::LedConfig config;
//   if (parse_led_config(config, path, false) == 0) leds->set_config(config);
//
// Keys: vendor, product, enabled_cmd, reset_pattern_before_set (texts; null
// reads "null"), init_all_led, use_conf_addr, use_conf_pattern (bools),
// slot_id_offset, led_bdf (packed locations, appended), led_state (with
// use_conf_addr), led_pattern (with use_conf_pattern), special_pattern.
// A missing key reads as its type's empty value; a value of the wrong kind
// ends the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "dravoapi_public.pb.h"

// The most any LED file (vendor.yaml, an index, a default or product file)
// may take: the shipped ones are under 1 KiB, and the YAML library's tree
// costs some hundred times a file's bytes. A larger file is refused whole
// with an error line.
inline constexpr std::uint64_t kMaxLedConfBytes = 16 * 1024;

// The getters: a key is missing when its node is absent or undefined, which
// logs a warning unless `silent`. A value of the wrong kind throws the YAML
// library's conversion error.
std::uint32_t yaml_get_u32(const YAML::Node& doc, bool silent, const char* key);
std::string yaml_get_string(const YAML::Node& doc, bool silent, const char* key);
std::vector<std::uint64_t> yaml_get_u64_list(const YAML::Node& doc, bool silent, const char* key);
bool yaml_get_bool(const YAML::Node& doc, bool silent, const char* key);
std::uint32_t yaml_get_u32_at(const YAML::Node& doc, bool silent, const char* key1,
                              const char* key2, const char* key3);
std::string yaml_get_string_at(const YAML::Node& doc, bool silent, const char* key1,
                               const char* key2, const char* key3);

// Reads one file into `config` (fields already set by an earlier file are
// overwritten, led_bdf entries appended): 0, or -5 when the file cannot be
// loaded or a value cannot be converted.
int parse_led_config(dvapi::LedConfig& config, const std::string& path, bool silent);

// Fills special_pattern from its node; a malformed pattern is dropped with a
// warning. A step value that cannot be converted throws.
void parse_special_patterns(dvapi::LedConfig& config, const YAML::Node& node);
