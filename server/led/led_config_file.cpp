/*
 * Turns one YAML text into the fields of a LedConfig. parse_led_config reads the size-limited
 * file, takes the plain keys through the typed getters, and goes down into the state, pattern and
 * special pattern maps only when their switch or key is present. The getters share a lookup that
 * answers an absent key with an undefined node and a warning, while a value of the wrong kind
 * throws. That exception, like a failed read, is caught in parse_led_config and becomes -EIO, and
 * the fields set up to then stay in the config.
 */
#include "server/led/led_config_file.h"

#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/hw/sys/file_utils.h"
#include "server/led/led_settings.h"
#include <cerrno>
#include <cstdint>
#include <limits>

namespace {

// The length of one full cycle, eight slots of 125 ms. A pattern whose rounded steps add up to
// more is dropped whole, not cut.
constexpr std::uint64_t kSpecialPeriodMs = 1000;

// A child of a map node, or an undefined node when the parent is no map.
YAML::Node child(const YAML::Node& node, const char* key) {
  // IsDefined has to come first: the YAML library throws when a node from a failed lookup is asked
  // for its kind. The map test then keeps a scalar parent from being subscripted, which throws as
  // well.
  if (!node.IsDefined() || !node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  return node[key];
}

// A key with a null value is defined, so it passes without a warning and is left to the getter's
// conversion, which throws for numbers and bools.
YAML::Node value_or_warn(const YAML::Node& doc, bool silent, const char* key) {
  YAML::Node node = child(doc, key);
  if (!node.IsDefined() && !silent) spdlog::warn("Missing LED config key \"{}\"", key);
  return node;
}

YAML::Node nested_or_warn(const YAML::Node& doc, bool silent, const char* key1, const char* key2,
                          const char* key3) {
  // An undefined result passes through the outer calls, so a gap at any depth ends in one warning.
  // With "led_state: 5", the first call gives the scalar 5 and the next two give undefined nodes.
  YAML::Node node = child(child(child(doc, key1), key2), key3);
  if (!node.IsDefined() && !silent)
    spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", key1, key2, key3);
  return node;
}

// Durations rise to the next multiple of 125 ms (a multiple stays), in 64
// bits so that no int32 step overflows; a negative step has no length and is
// taken as longer than any period, so that it cannot wrap the period's sum.
std::uint64_t round_to_slot(std::int32_t ms) {
  if (ms < 0) return std::numeric_limits<std::uint64_t>::max();
  return (std::uint64_t{static_cast<std::uint32_t>(ms)} + kSlotMs - 1) / kSlotMs * kSlotMs;
}

}  // namespace

std::uint32_t yaml_get_u32(const YAML::Node& doc, bool silent, const char* key) {
  const YAML::Node node = value_or_warn(doc, silent, key);
  return node.IsDefined() ? node.as<std::uint32_t>() : 0;
}

// A null value converts to the text "null" here instead of throwing, which is why
// DravoLedManager::set_config tests enabled_cmd for that word.
std::string yaml_get_string(const YAML::Node& doc, bool silent, const char* key) {
  const YAML::Node node = value_or_warn(doc, silent, key);
  return node.IsDefined() ? node.as<std::string>() : std::string();
}

std::vector<std::uint64_t> yaml_get_u64_list(const YAML::Node& doc, bool silent, const char* key) {
  const YAML::Node node = value_or_warn(doc, silent, key);
  return node.IsDefined() ? node.as<std::vector<std::uint64_t>>() : std::vector<std::uint64_t>();
}

bool yaml_get_bool(const YAML::Node& doc, bool silent, const char* key) {
  const YAML::Node node = value_or_warn(doc, silent, key);
  return node.IsDefined() ? node.as<bool>() : false;
}

std::uint32_t yaml_get_u32_at(const YAML::Node& doc, bool silent, const char* key1,
                              const char* key2, const char* key3) {
  const YAML::Node node = nested_or_warn(doc, silent, key1, key2, key3);
  return node.IsDefined() ? node.as<std::uint32_t>() : 0;
}

std::string yaml_get_string_at(const YAML::Node& doc, bool silent, const char* key1,
                               const char* key2, const char* key3) {
  const YAML::Node node = nested_or_warn(doc, silent, key1, key2, key3);
  return node.IsDefined() ? node.as<std::string>() : std::string();
}

void parse_special_patterns(dvapi::LedConfig& config, const YAML::Node& node) {
  for (const auto& entry : node) {
    const std::string name = entry.first.as<std::string>();
    const int pattern = parse_led_pattern(name);
    // The steps are gathered apart from config, so a pattern that turns out malformed halfway
    // leaves nothing behind in it.
    dvapi::LedPatternSteps steps;
    std::uint64_t total = 0;
    std::size_t index = 0;
    for (const YAML::Node& element : entry.second) {
      // Each element must be a map with a single key, the LED type, whose value is a two-item
      // sequence: the state, then the milliseconds.
      if (!element.IsMap() || element.size() != 1) {
        spdlog::warn("Unknown format of \"{}\" special pattern", name);
        steps.Clear();
        break;
      }
      const auto step = *element.begin();
      if (!step.second.IsSequence() || step.second.size() != 2) {
        spdlog::warn("Unmatched arg number of \"{}\" special pattern step{}", name, index);
        steps.Clear();
        break;
      }
      const std::uint64_t ms = round_to_slot(step.second[1].as<std::int32_t>());
      const int type = parse_led_type(step.first.as<std::string>());
      const int state = parse_led_state(step.second[0].as<std::string>());
      // Worked example: with total at 500, a step of 450 ms rounds to 500 and just fits, while one
      // of 510 ms rounds to 625, exceeds the 500 left and drops the pattern.
      if (ms > kSpecialPeriodMs - total) {  // total never passes the period
        spdlog::warn("\"{}\" special pattern period exceed {}ms", name, kSpecialPeriodMs);
        steps.Clear();
        break;
      }
      total += ms;
      dvapi::LedPatternStep* added = steps.add_pattern_steps();
      added->set_type(static_cast<dvapi::LedType>(type));
      added->set_stat(static_cast<dvapi::LedState>(state));
      added->set_ms(static_cast<std::uint32_t>(ms));
      ++index;
    }
    // Cleared or empty steps store nothing, so a pattern of the same name from an earlier file
    // survives. Otherwise the new steps replace the old ones whole.
    if (steps.pattern_steps_size() > 0) (*config.mutable_special_pattern())[pattern] = steps;
  }
}

int parse_led_config(dvapi::LedConfig& config, const std::string& path, bool silent) {
  try {
    std::string text;
    const int rc = read_whole_file(path, text, false, kMaxLedConfBytes);
    // Thrown rather than returned, so that a read failure shares the log line and the -EIO of the
    // parse failures below.
    if (rc < 0) throw std::runtime_error("cannot read the file (error " + std::to_string(-rc) + ")");
    const YAML::Node doc = YAML::Load(text);
    config.set_auto_import(true);
    // A key missing here still overwrites: a second file without "vendor" resets the vendor of the
    // first to an empty text, and numbers and bools likewise fall to 0 and false.
    config.set_vendor(yaml_get_string(doc, silent, "vendor"));
    config.set_product(yaml_get_string(doc, silent, "product"));
    config.set_enabled_cmd(yaml_get_string(doc, silent, "enabled_cmd"));
    config.set_init_all_led(yaml_get_bool(doc, silent, "init_all_led"));
    config.set_slot_id_offset(yaml_get_u32(doc, silent, "slot_id_offset"));
    config.set_use_conf_addr(yaml_get_bool(doc, silent, "use_conf_addr"));
    config.set_use_conf_pattern(yaml_get_bool(doc, silent, "use_conf_pattern"));
    // The low 24 bits are the location within the domain and the rest is the domain: 0x15E0300
    // gives domain 1 and 0x5E0300. Both lists grow together, because store_config pairs them by
    // index.
    for (std::uint64_t location : yaml_get_u64_list(doc, silent, "led_bdf")) {
      config.add_led_domain(static_cast<std::uint32_t>(location >> 24));
      config.add_led_bdf(static_cast<std::uint32_t>(location & 0xFFFFFF));
    }
    if (config.use_conf_addr()) {
      static const char* const kStates[] = {"off", "on", "blink"};
      // The position in kStates is also the key in the config's maps: off is 0, on is 1, blink is
      // 2.
      for (int state = 0; state < 3; ++state) {
        (*config.mutable_pwr_state())[state] =
            yaml_get_u32_at(doc, silent, "led_state", "pwr", kStates[state]);
        (*config.mutable_attn_state())[state] =
            yaml_get_u32_at(doc, silent, "led_state", "attn", kStates[state]);
      }
    }
    if (config.use_conf_pattern()) {
      static const std::pair<const char*, int> kPatterns[] = {
          {"normal", kLpNormal}, {"failure", kLpFailure},   {"rebuild", kLpRebuild},
          {"locate", kLpLocate}, {"hotspare", kLpHotspare}, {"missing", kLpMissing}};
      for (const auto& [name, pattern] : kPatterns) {
        dvapi::LedPairState& pair = (*config.mutable_pattern())[pattern];
        pair.set_pwr(static_cast<dvapi::LedState>(
            parse_led_state(yaml_get_string_at(doc, silent, "led_pattern", name, "pwr"))));
        pair.set_attn(static_cast<dvapi::LedState>(
            parse_led_state(yaml_get_string_at(doc, silent, "led_pattern", name, "attn"))));
      }
    }
    // This key and the next are optional, so they are looked up through child directly and their
    // absence is not logged even when silent is false.
    if (const YAML::Node special = child(doc, "special_pattern"); special.IsDefined())
      parse_special_patterns(config, special);
    const YAML::Node reset = child(doc, "reset_pattern_before_set");
    config.set_reset_pattern_before_set(reset.IsDefined() ? reset.as<std::string>() : "");
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -EIO;
  }
  return 0;
}
