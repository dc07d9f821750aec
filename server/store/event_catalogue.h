// The event catalogue: for every event code a dotted name, a severity and
// versions of an English message template with ${key} placeholders.
//
// The built-in catalogue is en-us.json of this folder, embedded at build time;
// an installed localisation file of the same layout replaces it whole. Loading
// fills the two lookup maps the event log keeps; the maps are read-only after.
//
//   EventCatalogue catalogue;
//   if (load_event_catalogue(catalogue) < 0) return nullptr;
//   const EventTypeInfo& info = catalogue.by_code.at(20009);
//   spdlog::info("{}", format_event_message(info.template_text, {{"dg_id", "1"}}));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "dravoapi_public.pb.h"

struct EventTypeInfo {
  std::int32_t severity = 0;          // 10 info ... 50 fatal
  std::uint64_t message_version = 0;  // the newest version of the entry
  std::string template_text;          // the template of that version
};

struct EventCatalogue {
  // Event name to its entry; version keys rewritten as decimal numbers ("00" -> "0").
  std::map<std::string, dvapi::EventJsonEntity> by_name;
  std::map<std::uint64_t, EventTypeInfo> by_code;
};

// The fixed path of the localisation file (forward slashes, not derived from
// the Program Files folder).
inline constexpr const char* kL10nFilePath = "C:/Program Files/Ostrevo/l10n/en-us.json";

// The catalogue text built into the server.
std::string_view builtin_event_catalogue();

// Parses a catalogue text into `out` (replaced whole). Returns 0, or -22 with
// the cause in `error`; `out` is then left as it was.
int parse_event_catalogue(const std::string& text, EventCatalogue& out, std::string& error);

// Loads the localisation file when it reads whole and parses, else the
// built-in catalogue. Returns 0, or -22 when neither parses.
int load_event_catalogue(EventCatalogue& out);

// The template with every ${key} replaced by the key's value, or "???" for a
// key not given. Inserted values are not searched for placeholders.
std::string format_event_message(const std::string& template_text,
                                 const std::map<std::string, std::string>& keys);

// The events the server writes by code; the state changes' codes come from
// dg_state_to_event_code and pd_state_to_event_code.
inline constexpr std::uint64_t kEventPdCreated = 10007;
inline constexpr std::uint64_t kEventPdDeleted = 10008;
inline constexpr std::uint64_t kEventPdHotPlugged = 10009;
inline constexpr std::uint64_t kEventPdHotRemoved = 10010;
// A drive whose SED unlock (or the discovery before it) failed, with the cause.
inline constexpr std::uint64_t kEventPdSedUnlockFailed = 10020;
inline constexpr std::uint64_t kEventDgCreated = 20009;
inline constexpr std::uint64_t kEventDgDeleted = 20010;
// A consistency check's start, end and findings; the aborts name their cause.
inline constexpr std::uint64_t kEventCcAbortedManually = 20011;
inline constexpr std::uint64_t kEventCcAbortedDgDeleted = 20012;
inline constexpr std::uint64_t kEventCcAbortedDgInactive = 20014;
inline constexpr std::uint64_t kEventCcAbortedStopOnError = 20021;
inline constexpr std::uint64_t kEventCcAbortedTooManyErrors = 20022;
inline constexpr std::uint64_t kEventCcStarted = 20027;
inline constexpr std::uint64_t kEventCcDgInconsistencyFixed = 20028;
inline constexpr std::uint64_t kEventCcDgInconsistencyFound = 20029;
inline constexpr std::uint64_t kEventCcCompleted = 20030;
// A parity group failed by the write-hole rule, with the command that brings it back.
inline constexpr std::uint64_t kEventDgUnsyncedWhileDegraded = 20037;
inline constexpr std::uint64_t kEventVdCreated = 30002;
inline constexpr std::uint64_t kEventVdDeleted = 30003;
inline constexpr std::uint64_t kEventCcVdInconsistencyFixed = 30006;
inline constexpr std::uint64_t kEventCcVdInconsistencyFound = 30007;

inline constexpr int kNoEventCode = -1;

// The state-change event of a drive group's or a physical drive's new state,
// or kNoEventCode.
int dg_state_to_event_code(std::uint32_t state);
int pd_state_to_event_code(std::uint32_t state);
