/*
 * Turns the server's LED settings message into a display record and writes that record as YAML or
 * JSON. ConvertLedConf does the decoding: numbers become hex text, state codes become words and
 * missing entries get their defaults. The two writers read only the record, so they agree on the
 * values while each uses its own key names and nesting. A new setting therefore has to be added in
 * the conversion and in both writers.
 */
#include "client/internal/subcmd/describe/led_config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace dravoctl::subcmd {

namespace {

using dvoutput::ordered_json;

// A state other than on or blink reads as "off", so an unrecognised number is not reported as
// such.
std::string StateWord(int state) {
  if (state == dvapi::LS_ON) return "on";
  if (state == dvapi::LS_BLINK) return "blink";
  return "off";
}

// Names the keys of the special patterns. There is no name for 5, which falls to "unknown" like a
// negative key or one above 6.
std::string PatternName(int key) {
  switch (key) {
    case 0: return "normal";
    case 1: return "failure";
    case 2: return "rebuild";
    case 3: return "locate";
    case 4: return "hotspare";
    case 6: return "missing";
    default: return "unknown";
  }
}

std::string LedTypeWord(dvapi::LedType type) {
  if (type == dvapi::LT_PWR) return "pwr";
  if (type == dvapi::LT_ATTN) return "attn";
  return "unknown";
}

// A missing entry reads as 0.
std::uint32_t Entry(const google::protobuf::Map<std::int32_t, std::uint32_t>& map, int key) {
  const auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

// Keys 0, 1 and 2 hold the values for off, on and blink, in the order of the record's fields. A
// key that is not in the map shows as "0x0"; a value of 26 shows as "0x1a".
LedStateEntry StateEntry(const google::protobuf::Map<std::int32_t, std::uint32_t>& map) {
  return {fmt::format("{:#02x}", Entry(map, 0)), fmt::format("{:#02x}", Entry(map, 1)),
          fmt::format("{:#02x}", Entry(map, 2))};
}

// A pattern the server did not send becomes "off" for both lights. That differs from the empty
// strings the record holds when ConvertLedConf never asks for the pattern.
LedPairStatesEntry PairEntry(const dvapi::LedConfig& conf, int key) {
  const auto it = conf.pattern().find(key);
  if (it == conf.pattern().end()) return {"off", "off"};
  return {StateWord(it->second.pwr()), StateWord(it->second.attn())};
}

// Writes one nested map with its keys in the order given. The caller must have emitted the key
// this map belongs to just before.
void EmitMap(YAML::Emitter& out, std::initializer_list<std::pair<const char*, std::string>> kv) {
  out << YAML::BeginMap;
  for (const auto& [k, v] : kv) out << YAML::Key << k << YAML::Value << v;
  out << YAML::EndMap;
}

}  // namespace

// Copies the plain settings first, then decodes the parts that depend on them: the two use_conf
// flags decide whether the state and pattern fields are filled at all.
LedConfigYaml ConvertLedConf(const dvapi::LedConfig& conf) {
  LedConfigYaml led;
  led.AutoImport = conf.auto_import();
  led.Vendor = conf.vendor();
  led.Product = conf.product();
  led.EnabledCmd = conf.enabled_cmd();
  led.InitAllLed = conf.init_all_led();
  led.SlotIdOffset = conf.slot_id_offset();
  led.UseConfAddr = conf.use_conf_addr();
  led.UseConfPattern = conf.use_conf_pattern();
  for (int i = 0; i < conf.led_bdf_size(); ++i) {
    // The domain list may be shorter than the address list. An address without a partner gets
    // domain 0 instead of an index past the end.
    const std::uint32_t domain = i < conf.led_domain_size() ? conf.led_domain(i) : 0;
    // The domain goes into the top 8 bits above the address: domain 1 with 0x4100 gives
    // 0x01004100. The width of 10 counts the "0x", leaving eight digits padded with zeros.
    led.LedBdf.push_back(fmt::format("{:#010x}", (domain << 24) + conf.led_bdf(i)));
  }
  // With the flag off these fields stay empty strings, and both outputs still list their keys with
  // empty values.
  if (led.UseConfAddr) {
    led.StatePwr = StateEntry(conf.pwr_state());
    led.StateAttn = StateEntry(conf.attn_state());
  }
  // Only keys 0 to 3 are read from the pattern map; an entry under another key does not reach the
  // record.
  if (led.UseConfPattern) {
    led.Normal = PairEntry(conf, 0);
    led.Failure = PairEntry(conf, 1);
    led.Rebuild = PairEntry(conf, 2);
    led.Locate = PairEntry(conf, 3);
  }
  for (const auto& [key, steps] : conf.special_pattern()) {
    // Several keys can share the name "unknown". Clearing the list first means a later one
    // replaces the earlier steps, so the sequences are never joined into one.
    std::vector<LedSpecialPatternStep>& out = led.SpecialPattern[PatternName(key)];
    out.clear();
    for (const dvapi::LedPatternStep& s : steps.pattern_steps())
      out.push_back({LedTypeWord(s.type()), StateWord(s.stat()), s.ms()});
  }
  return led;
}

// Streams the record in a fixed key order. The emitter tracks nesting by itself, so each BeginMap
// or BeginSeq needs its matching end at the right place, and each value must follow its key.
std::string LedConfigYamlText(const LedConfigYaml& led) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "auto_import" << YAML::Value << led.AutoImport;
  out << YAML::Key << "vendor" << YAML::Value << led.Vendor;
  out << YAML::Key << "product" << YAML::Value << led.Product;
  out << YAML::Key << "enabled_cmd" << YAML::Value << led.EnabledCmd;
  out << YAML::Key << "init_all_led" << YAML::Value << led.InitAllLed;
  out << YAML::Key << "slot_id_offset" << YAML::Value << led.SlotIdOffset;
  out << YAML::Key << "use_conf_addr" << YAML::Value << led.UseConfAddr;
  out << YAML::Key << "use_conf_pattern" << YAML::Value << led.UseConfPattern;
  out << YAML::Key << "led_bdf" << YAML::Value << YAML::BeginSeq;
  for (const std::string& bdf : led.LedBdf) out << bdf;
  out << YAML::EndSeq;
  // Both register maps are written even though ConvertLedConf never fills them, which keeps the
  // keys on the page with empty values.
  out << YAML::Key << "led_reg" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "pwr" << YAML::Value;
  EmitMap(out, {{"addr", led.RegPwr.Addr}, {"mask", led.RegPwr.Mask}});
  out << YAML::Key << "attn" << YAML::Value;
  EmitMap(out, {{"addr", led.RegAttn.Addr}, {"mask", led.RegAttn.Mask}});
  out << YAML::EndMap;
  out << YAML::Key << "led_state" << YAML::Value << YAML::BeginMap;
  // The loop walks temporary pairs that hold copies of the records, listed in the order the page
  // shows them.
  for (const auto& [name, s] : {std::pair{"pwr", led.StatePwr}, std::pair{"attn", led.StateAttn}}) {
    out << YAML::Key << name << YAML::Value;
    EmitMap(out, {{"off", s.Off}, {"on", s.On}, {"blink", s.Blink}});
  }
  out << YAML::EndMap;
  out << YAML::Key << "led_pattern" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, p] : {std::pair{"normal", led.Normal}, std::pair{"failure", led.Failure},
                                std::pair{"rebuild", led.Rebuild}, std::pair{"locate", led.Locate}}) {
    out << YAML::Key << name << YAML::Value;
    EmitMap(out, {{"pwr", p.Pwr}, {"attn", p.Attn}});
  }
  out << YAML::EndMap;
  out << YAML::Key << "special_pattern" << YAML::Value << YAML::BeginMap;
  // Walks a sorted map, so the pattern names come out alphabetically; the steps inside each keep
  // the order in which the server sent them.
  for (const auto& [name, steps] : led.SpecialPattern) {
    out << YAML::Key << name << YAML::Value << YAML::BeginSeq;
    for (const LedSpecialPatternStep& s : steps) {
      out << YAML::BeginMap << YAML::Key << "led_type" << YAML::Value << s.LedType << YAML::Key
          << "stat" << YAML::Value << s.Stat << YAML::Key << "ms" << YAML::Value << s.Ms
          << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  out << YAML::EndMap;
  // The emitter owns the buffer behind c_str(), so the text is copied out before it is destroyed.
  // A failed emitter gives an empty string, which the caller has to tell from a page.
  return out.good() ? std::string(out.c_str()) : "";
}

// Groups the flat record fields under "Reg", "State" and "Pattern", as the YAML does with its led_
// maps. Keys keep the order written here because the JSON type is the ordered one.
void to_json(ordered_json& j, const LedConfigYaml& led) {
  const auto reg = [](const LedRegEntry& r) { return ordered_json{{"Addr", r.Addr}, {"Mask", r.Mask}}; };
  const auto state = [](const LedStateEntry& s) {
    return ordered_json{{"Off", s.Off}, {"On", s.On}, {"Blink", s.Blink}};
  };
  const auto pair = [](const LedPairStatesEntry& p) { return ordered_json{{"Pwr", p.Pwr}, {"Attn", p.Attn}}; };
  // Started as an object so that settings without special patterns give {} and not null; the array
  // below does the same for a pattern without steps.
  ordered_json special = ordered_json::object();
  for (const auto& [name, steps] : led.SpecialPattern) {
    ordered_json list = ordered_json::array();
    for (const LedSpecialPatternStep& s : steps)
      list.push_back(ordered_json{{"LedType", s.LedType}, {"Stat", s.Stat}, {"Ms", s.Ms}});
    special[name] = list;
  }
  j = ordered_json{{"AutoImport", led.AutoImport},
                   {"Vendor", led.Vendor},
                   {"Product", led.Product},
                   {"EnabledCmd", led.EnabledCmd},
                   {"InitAllLed", led.InitAllLed},
                   {"SlotIdOffset", led.SlotIdOffset},
                   {"UseConfAddr", led.UseConfAddr},
                   {"UseConfPattern", led.UseConfPattern},
                   {"LedBdf", dvoutput::JsonReplyList(led.LedBdf)},
                   {"Reg", {{"Pwr", reg(led.RegPwr)}, {"Attn", reg(led.RegAttn)}}},
                   {"State", {{"Pwr", state(led.StatePwr)}, {"Attn", state(led.StateAttn)}}},
                   {"Pattern",
                    {{"Normal", pair(led.Normal)},
                     {"Failure", pair(led.Failure)},
                     {"Rebuild", pair(led.Rebuild)},
                     {"Locate", pair(led.Locate)}}},
                   {"SpecialPattern", special}};
}

}  // namespace dravoctl::subcmd
