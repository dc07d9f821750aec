// Which LED configuration files fit this system, from its identity and the
// index files of the LED configuration folder:
//
//   led_conf\vendor.yaml           vendors: {<folder>: [<manufacturer>, ...]}
//   led_conf\<folder>\default.yaml the vendor's defaults
//   led_conf\<folder>\<name>.yaml  a product whose name contains <name>
//   led_conf\<folder>\<name>\index.yaml
//                                  index: {<config>: {sysinfo: {<attr>: <regex>},
//                                                     cpu_sku: xcc|mcc|none,
//                                                     cpu_gen: <regex>}}
//
//   std::string path;
//   if (select_led_config(driver, path, false) == 0) parse_led_config(config, path, false);
#pragma once

#include <string>

#include "server/hw/driver/driver_channel.h"

// The vendor's default file (default mode) or the product's file: 0 and the
// path, or negative. The handle serves the processor die type query.
int select_led_config(const DravoHandlePtr& driver, std::string& out, bool default_mode);

// The vendor folder listing the manufacturer text: 0, -2 when none does or
// the LED configuration folder is missing, -5 when vendor.yaml cannot be parsed.
int lookup_led_vendor(std::string& out, const std::string& manufacturer);

// The configuration named by the first matching entry of folder\index.yaml:
// 0, -2 without an index or a match, -22 for a malformed index or a failed
// attribute read, -5 when the file or an expression cannot be parsed.
int match_led_index(const DravoHandlePtr& driver, std::string& out, const std::string& folder);
