/*
 * Turns a JSON catalogue into two lookup maps, by event name and by event code, and fills
 * placeholders in message templates. Loading tries the installed file first and the built-in text
 * second. Each text is parsed into a local catalogue that replaces the caller's only after its
 * last entry was accepted, so one bad entry rejects the whole text. Formatting and the mapping of
 * states to codes need no loaded catalogue.
 */
#include "server/store/event_catalogue.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "server/base/state_names.h"
#include "server/hw/sys/file_utils.h"
#include <cerrno>

namespace {

using nlohmann::json;

// A version key as its decimal number; false for anything but decimal digits
// that fit 64 bits.
bool parse_version(const std::string& text, std::uint64_t& version) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // The number must use up the whole text: "12a" stops at the letter and is refused, as are signs,
  // spaces and values past 64 bits.
  const auto [stop, failure] = std::from_chars(text.data(), end, version, 10);
  return failure == std::errc() && stop == end;
}

// The "code" member: an unsigned integer, or a non-negative floating-point value
// truncated.
bool parse_code(const json& value, std::uint64_t& code) {
  // The parser stores a non-negative integer as unsigned, so a negative one matches neither branch
  // and is refused.
  if (value.is_number_unsigned()) {
    code = value.get<std::uint64_t>();
    return true;
  }
  // The largest 64-bit value has no exact double, so the bound is 2^64 itself, excluded.
  // Converting a double at or above it would be undefined.
  constexpr double kBeyondUint64 = 18446744073709551616.0;  // 2^64
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Phrased as a negation so that NaN, which fails both comparisons, is refused too. A code of
    // 20001.9 passes and becomes 20001.
    if (!(number >= 0 && number < kBeyondUint64)) return false;
    code = static_cast<std::uint64_t>(number);
    return true;
  }
  return false;
}

// One entry of the catalogue into both maps; false with the cause in `error`.
bool add_entry(const std::string& name, const json& entry, EventCatalogue& catalogue,
               std::string& error) {
  // Sets the cause and yields false, so each check below can refuse the entry in one statement.
  const auto fail = [&](const std::string& cause) {
    error = "entry " + name + ": " + cause;
    return false;
  };
  if (!entry.is_object()) return fail("not an object");
  std::uint64_t code = 0;
  const auto code_member = entry.find("code");
  if (code_member == entry.end() || !parse_code(*code_member, code))
    return fail("\"code\" missing or not an unsigned number");
  const auto severity_member = entry.find("severity");
  if (severity_member == entry.end() || !severity_member->is_string())
    return fail("\"severity\" missing or not a text");
  const auto messages = entry.find("messages");
  if (messages == entry.end() || !messages->is_object())
    return fail("\"messages\" missing or not an object");

  dvapi::EventJsonEntity entity;
  entity.set_code(code);
  entity.set_severity(severity_member->get<std::string>());
  std::uint64_t newest = 0;
  for (const auto& [version_text, template_value] : messages->items()) {
    std::uint64_t version = 0;
    if (!parse_version(version_text, version))
      return fail("message version \"" + version_text + "\" is not a number");
    if (!template_value.is_string()) return fail("message " + version_text + " is not a text");
    // Keys "00" and "1" are stored as "0" and "1", with 1 the newest. Keys that spell the same
    // number share one slot, and the one read last stays.
    newest = std::max(newest, version);
    (*entity.mutable_messages())[std::to_string(version)] = template_value.get<std::string>();
  }
  // Also catches an entry with no messages at all: `newest` is then still 0 and no template is
  // stored under "0".
  const auto newest_template = entity.messages().find(std::to_string(newest));
  if (newest_template == entity.messages().end())
    return fail("no message under version " + std::to_string(newest));

  // When two names share a code, the name later in order wins here, while by_name keeps both.
  catalogue.by_code[code] = {parse_event_severity(entity.severity()), newest,
                             newest_template->second};
  // Moved last, because `newest_template` points into the entity and had to be copied from first.
  catalogue.by_name[name] = std::move(entity);
  return true;
}

}  // namespace

int parse_event_catalogue(const std::string& text, EventCatalogue& out, std::string& error) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& failure) {
    error = failure.what();
    return -EINVAL;
  }
  if (!document.is_object()) {
    error = "not a JSON object";
    return -EINVAL;
  }
  // Filled on the side, so that a refused entry leaves `out` as it was.
  EventCatalogue catalogue;
  // json objects iterate in ascending member-name order.
  for (const auto& [name, entry] : document.items())
    if (!add_entry(name, entry, catalogue, error)) return -EINVAL;
  out = std::move(catalogue);
  return 0;
}

int load_event_catalogue(EventCatalogue& out) {
  std::string l10n_text;
  // Any failed read leads to the built-in text, not just a missing file.
  if (read_whole_file(kL10nFilePath, l10n_text, false) < 0) {
    spdlog::info("No L10N file found, using built-in EN-US");
  } else {
    std::string error;
    if (parse_event_catalogue(l10n_text, out, error) == 0) return 0;
    // An optional file must not take the event log down: the built-in text serves.
    spdlog::error("Parsing L10N json file failed: {}", error);
  }
  std::string error;
  if (parse_event_catalogue(std::string(builtin_event_catalogue()), out, error) == 0) return 0;
  spdlog::error("Parsing L10N json file failed: {}", error);
  return -EINVAL;
}

std::string format_event_message(const std::string& template_text,
                                 const std::map<std::string, std::string>& keys) {
  // Built once and shared by later calls. A key is one or more characters other than "}", so "${}"
  // is left in the text as it stands.
  static const std::regex placeholder(R"(\$\{([^}]+)\})", std::regex::ECMAScript);
  std::string text = template_text;
  std::size_t from = 0;
  std::smatch match;
  while (std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), match,
                           placeholder)) {
    const auto found = keys.find(match[1].str());
    const std::string value = found == keys.end() ? "???" : found->second;
    // The match position counts from where the search began, so `from` is added. In "DG${dg_id}
    // up" with dg_id 12, the 8 characters at position 2 give way to "12", and the search goes on
    // from 4.
    const std::size_t at = from + static_cast<std::size_t>(match.position(0));
    text.replace(at, static_cast<std::size_t>(match.length(0)), value);
    from = at + value.size();
  }
  return text;
}

// A state without a case gives -1, so the result must be tested before it is used as an unsigned
// event code.
int dg_state_to_event_code(std::uint32_t state) {
  switch (state) {
    case dvapi::DGS_OFFLINE: return 20001;
    case dvapi::DGS_OPTIMAL: return 20005;
    case dvapi::DGS_DEGRADED: return 20002;
    case dvapi::DGS_PARTIALLY_DEGRADED: return 20004;
    case dvapi::DGS_RECOVERY: return 20006;
    case dvapi::DGS_FAILED: return 20000;
    case dvapi::DGS_INIT: return 20007;
    case dvapi::DGS_RESYNC: return 20008;
    case dvapi::DGS_RESCUE: return 20003;
    default: return kNoEventCode;
  }
}

int pd_state_to_event_code(std::uint32_t state) {
  switch (state) {
    case dvapi::PDS_ONLINE: return 10004;
    case dvapi::PDS_FAILED: return 10001;
    case dvapi::PDS_OFFLINE: return 10002;
    case dvapi::PDS_REBUILD: return 10005;
    case dvapi::PDS_MISSING: return 10003;
    case dvapi::PDS_UNCONFIGURED_GOOD: return 10006;
    case dvapi::PDS_UNCONFIGURED_BAD: return 10000;
    default: return kNoEventCode;
  }
}
