// The LED settings as `describe config led` shows them: a YAML page with its keys in a
// fixed order, and the same record as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/internal/dvoutput/json_text.h"
#include "dravoapi_public.pb.h"

namespace dravoctl::subcmd {

struct LedRegEntry {
  std::string Addr, Mask;
};
struct LedStateEntry {
  std::string Off, On, Blink;
};
struct LedPairStatesEntry {
  std::string Pwr, Attn;
};
struct LedSpecialPatternStep {
  std::string LedType, Stat;
  std::uint32_t Ms = 0;
};

struct LedConfigYaml {
  bool AutoImport = false;
  std::string Vendor, Product, EnabledCmd;
  bool InitAllLed = false;
  std::uint32_t SlotIdOffset = 0;
  bool UseConfAddr = false, UseConfPattern = false;
  std::vector<std::string> LedBdf;
  LedRegEntry RegPwr, RegAttn;  // always empty
  LedStateEntry StatePwr, StateAttn;
  LedPairStatesEntry Normal, Failure, Rebuild, Locate;
  std::map<std::string, std::vector<LedSpecialPatternStep>> SpecialPattern;  // sorted names
};

LedConfigYaml ConvertLedConf(const dvapi::LedConfig& conf);
// Block-style YAML, keys in the record's order; empty when the encoder fails.
std::string LedConfigYamlText(const LedConfigYaml& led);
void to_json(dvoutput::ordered_json& j, const LedConfigYaml& led);

}  // namespace dravoctl::subcmd
