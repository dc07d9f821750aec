/*
 * Simulates the HKEY_LOCAL_MACHINE part of the registry in a YAML file. Nothing of the hive is
 * cached: each read loads the whole file, and each write loads it, changes one key and saves it
 * all again, with the object's mutex held throughout. An open key handle stands for just a path
 * and the access asked for, so the data is looked up afresh at each use. Keys and values are found
 * by lower-case name but stored with their spelling.
 */
#include "platform/sim/services/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <yaml-cpp/yaml.h>

#include "platform/sim/machine_file.h"
#include "platform/sim/services/last_error.h"
#include "platform/sim/services/state_files.h"
#include "platform/sim/wide_text.h"

namespace sim {
namespace {

// Serves both as the name of the hive file and as the key under the machine file's registry
// section.
constexpr const char* kHive = "HKEY_LOCAL_MACHINE";

struct StoredValue {
  std::string name;  // as spelled when written
  RegistryValue value;
};
// The hive is flat, with the full path as the map key. Creating A\B adds the single entry a\b and
// none for A.
struct StoredKey {
  std::string path;                           // as spelled when created
  std::map<std::string, StoredValue> values;  // by lower-case name
};
using Hive = std::map<std::string, StoredKey>;  // by lower-case path

struct TypeName {
  plat::DWORD type;
  const char* name;
  plat::DWORD rrf;  // the RegGetValueA flag that accepts the type
};
// The types the registry can hold. Both setters refuse any other and the parser throws on it, so
// save_hive and reg_get_value can use type_entry's result without a null test. A new type also
// needs its encoding in typed_value and data_node.
constexpr TypeName kTypes[] = {
    {plat::REG_NONE, "REG_NONE", plat::RRF_RT_REG_NONE},
    {plat::REG_SZ, "REG_SZ", plat::RRF_RT_REG_SZ},
    {plat::REG_BINARY, "REG_BINARY", plat::RRF_RT_REG_BINARY},
    {plat::REG_DWORD, "REG_DWORD", plat::RRF_RT_REG_DWORD},
    {plat::REG_QWORD, "REG_QWORD", plat::RRF_RT_REG_QWORD},
};

const TypeName* type_entry(plat::DWORD type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

std::filesystem::path hive_file() { return state_dir("registry") / (std::string(kHive) + ".yaml"); }

std::string normal_path(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

// The separator is added only between two non-empty parts, so a key directly below the root gets
// no leading backslash. A null sub_key names the parent itself.
std::string join_path(const std::string& parent, const char* sub_key) {
  const std::string sub = normal_path(sub_key ? sub_key : "");
  if (parent.empty() || sub.empty()) return parent + sub;
  return parent + "\\" + sub;
}

// Lowest byte first: 0x12345678 in 4 bytes gives 78 56 34 12. At most 8 bytes may be asked for, as
// a larger shift is undefined.
std::vector<std::uint8_t> little_endian(std::uint64_t v, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

std::uint64_t from_little_endian(const std::vector<std::uint8_t>& data) {
  std::uint64_t v = 0;
  // Starts at the last, most significant byte. The test happens before the decrement, so the
  // unsigned index stops at 0 and empty data gives 0.
  for (std::size_t i = data.size(); i-- > 0;) v = (v << 8) | data[i];
  return v;
}

// The terminator is part of the stored data and counts in the size callers see: "ab" takes 3
// bytes.
std::vector<std::uint8_t> text_bytes(const std::string& text) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Turns the data of a full entry into the bytes the registry calls hand out. Numbers become
// little-endian, text gets its terminator, and the remaining types are written as hex. A number or
// text that doesn't convert throws, which load_hive catches.
RegistryValue typed_value(plat::DWORD type, const YAML::Node& data) {
  RegistryValue v{type, {}};
  if (type == plat::REG_DWORD) v.data = little_endian(data.as<std::uint32_t>(), 4);
  else if (type == plat::REG_QWORD) v.data = little_endian(data.as<std::uint64_t>(), 8);
  else if (type == plat::REG_SZ) v.data = text_bytes(data.as<std::string>());
  else v.data = hex_bytes(data.as<std::string>(""));
  return v;
}

// A value of the file or of the machine file: the full form {type, data}, or the
// short forms of the machine file (a plain integer, a text).
RegistryValue parse_value(const YAML::Node& node) {
  if (node.IsMap()) {
    const std::string name = node["type"].as<std::string>("");
    for (const TypeName& t : kTypes)
      if (name == t.name) return typed_value(t.type, node["data"]);
    throw YAML::Exception(node.Mark(), "unknown registry value type " + name);
  }
  std::uint32_t number;
  // yaml-cpp gives a quoted scalar the tag "!", so a quoted 5 stays text while a plain 5 becomes a
  // REG_DWORD. A plain number too large for 32 bits also ends up as text.
  if (node.Tag() != "!" && YAML::convert<std::uint32_t>::decode(node, number))
    return {plat::REG_DWORD, little_endian(number, 4)};
  return {plat::REG_SZ, text_bytes(node.as<std::string>())};
}

// The reverse of typed_value, used for saving. Text is cut at its first zero byte, which drops the
// terminator that loading adds again.
YAML::Node data_node(const RegistryValue& v) {
  if (v.type == plat::REG_DWORD || v.type == plat::REG_QWORD)
    return YAML::Node(from_little_endian(v.data));
  if (v.type == plat::REG_SZ) {
    std::string text(v.data.begin(), v.data.end());
    return YAML::Node(text.substr(0, text.find('\0')));
  }
  return YAML::Node(hex_text(v.data));
}

Hive parse_hive(const YAML::Node& keys) {
  Hive hive;
  if (!keys.IsMap()) return hive;
  for (const auto& key : keys) {
    // Keeps the path as spelled, while the maps are filled by lower-case name. Two spellings of
    // one path or value name therefore collide, and the later one wins.
    StoredKey k{normal_path(key.first.as<std::string>()), {}};
    for (const auto& value : key.second)
      k.values[ascii_lower(value.first.as<std::string>())] = {value.first.as<std::string>(),
                                                              parse_value(value.second)};
    hive[ascii_lower(k.path)] = std::move(k);
  }
  return hive;
}

// The stored hive, or the machine file's initial one while none is stored.
Hive load_hive() {
  std::string text;
  try {
    // Once a hive has been saved, the machine file's initial one is no longer consulted.
    if (read_file(hive_file(), text) == 0) return parse_hive(YAML::Load(text));
    return parse_hive(machine_file()["registry"][kHive]);
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "simulated registry: unreadable hive: %s\n", e.what());
    return {};
  }
}

// Writes the original spellings, in the order of the lower-case names. A key without values is
// saved as an empty map, so it still exists after the next load.
int save_hive(const Hive& hive) {
  YAML::Node keys(YAML::NodeType::Map);
  for (const auto& [lower, key] : hive) {
    YAML::Node values(YAML::NodeType::Map);
    for (const auto& [lname, v] : key.values) {
      YAML::Node entry;
      entry["type"] = type_entry(v.value.type)->name;
      entry["data"] = data_node(v.value);
      values[v.name] = entry;
    }
    keys[key.path] = values;
  }
  YAML::Emitter out;
  out << keys;
  return replace_file(hive_file(), std::string(out.c_str()) + "\n");
}

// Finds the key or adds it. An empty path marks a fresh entry, so an existing key keeps the
// spelling it was created with.
StoredKey& key_of(Hive& hive, const std::string& path) {
  StoredKey& k = hive[ascii_lower(path)];
  if (k.path.empty()) k.path = path;
  return k;
}

}  // namespace

Registry& Registry::instance() {
  static Registry registry;
  return registry;
}

// A missing key and a missing value both give nullopt. This reads by path, without handles or
// access rights.
std::optional<RegistryValue> Registry::value(std::string_view key_path, std::string_view name) const {
  AnnotatedLock lock(mutex_);
  const Hive hive = load_hive();
  const auto k = hive.find(ascii_lower(normal_path(key_path)));
  if (k == hive.end()) return std::nullopt;
  const auto v = k->second.values.find(ascii_lower(name));
  if (v == k->second.values.end()) return std::nullopt;
  return v->second.value;
}

// Creates the key when it is missing. Unlike the key, the value takes the spelling of the latest
// write. Returns -EINVAL for an unlisted type, otherwise the result of saving.
int Registry::set_value(std::string_view key_path, std::string_view name, RegistryValue value) {
  if (!type_entry(value.type)) return -EINVAL;
  AnnotatedLock lock(mutex_);
  Hive hive = load_hive();
  StoredKey& k = key_of(hive, normal_path(key_path));
  k.values[ascii_lower(name)] = {std::string(name), std::move(value)};
  return save_hive(hive);
}

void Registry::fail_call(RegistryCall call, plat::DWORD error) { failures_.set(call, error); }

// Turns a handle and an optional sub key into a full path, without checking that such a key
// exists. The predefined root handle is not in the table and carries full access. The caller must
// hold the mutex, since the table of open keys is read here.
bool Registry::resolve(plat::HKEY key, const char* sub_key, std::string& path,
                       plat::REGSAM* access) const {
  if (key == plat::HKEY_LOCAL_MACHINE) {
    path = join_path("", sub_key);
    if (access) *access = plat::KEY_ALL_ACCESS;
    return true;
  }
  const OpenKey* open = open_keys_.find(key);
  if (!open) return false;
  path = join_path(open->path, sub_key);
  if (access) *access = open->access;
  return true;
}

plat::LSTATUS Registry::reg_get_value(plat::HKEY key, const char* sub_key, const char* name,
                                  plat::DWORD flags, plat::DWORD* type, void* data,
                                  plat::DWORD* size) const {
  // The flags must accept at least one type, and a buffer is useless without its size.
  if ((flags & plat::RRF_RT_ANY) == 0 || (data && !size)) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  std::string path;
  if (!resolve(key, sub_key, path, nullptr)) return plat::ERROR_INVALID_HANDLE;
  const Hive hive = load_hive();
  const auto k = hive.find(ascii_lower(path));
  if (k == hive.end()) return plat::ERROR_FILE_NOT_FOUND;
  const auto v = k->second.values.find(ascii_lower(name ? name : ""));
  if (v == k->second.values.end()) return plat::ERROR_FILE_NOT_FOUND;
  const RegistryValue& value = v->second.value;
  // Tested before any output is written, so a refused type leaves the caller's variables as they
  // were.
  if ((type_entry(value.type)->rrf & flags) == 0) return plat::ERROR_UNSUPPORTED_TYPE;
  if (type) *type = value.type;
  const auto needed = static_cast<plat::DWORD>(value.data.size());
  if (!size) return plat::ERROR_SUCCESS;
  // size is both input and output, so the buffer's room has to be saved before the needed size
  // overwrites it.
  const plat::DWORD room = *size;
  *size = needed;
  if (!data) return plat::ERROR_SUCCESS;
  // For the text "ab", room for 2 bytes gives ERROR_MORE_DATA with *size set to 3 and nothing
  // copied. A null buffer returned earlier with the size alone.
  if (room < needed) return plat::ERROR_MORE_DATA;
  std::memcpy(data, value.data.data(), needed);
  return plat::ERROR_SUCCESS;
}

plat::LSTATUS Registry::reg_create_key(plat::HKEY key, const char* sub_key, plat::REGSAM access,
                                   plat::HKEY* result, plat::DWORD* disposition) {
  if (!result) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  // The injected error comes before the handle check and before anything is stored.
  if (const plat::DWORD error = failures_.get(RegistryCall::CreateKey))
    return static_cast<plat::LSTATUS>(error);
  std::string path;
  if (!resolve(key, sub_key, path, nullptr)) return plat::ERROR_INVALID_HANDLE;
  Hive hive = load_hive();
  const bool exists = hive.count(ascii_lower(path)) != 0;
  if (!exists) {
    key_of(hive, path);
    // Saved before a handle is handed out, so a failed save leaves no open key behind.
    if (save_hive(hive) < 0) return plat::ERROR_GEN_FAILURE;
  }
  *result = open_keys_.add<plat::HKEY>(OpenKey{path, access});
  if (disposition) *disposition = exists ? plat::REG_OPENED_EXISTING_KEY : plat::REG_CREATED_NEW_KEY;
  return plat::ERROR_SUCCESS;
}

plat::LSTATUS Registry::reg_set_value(plat::HKEY key, const char* name, plat::DWORD type,
                                  const std::uint8_t* data, plat::DWORD size) {
  if (!type_entry(type) || (size && !data)) return plat::ERROR_INVALID_PARAMETER;
  AnnotatedLock lock(mutex_);
  if (const plat::DWORD error = failures_.get(RegistryCall::SetValue))
    return static_cast<plat::LSTATUS>(error);
  std::string path;
  plat::REGSAM access = 0;
  if (!resolve(key, nullptr, path, &access)) return plat::ERROR_INVALID_HANDLE;
  // The access requested when the key was opened takes effect here; a handle opened without
  // KEY_SET_VALUE can't write.
  if ((access & plat::KEY_SET_VALUE) == 0) return plat::ERROR_ACCESS_DENIED;
  Hive hive = load_hive();
  // A null name means the key's unnamed value, stored under the empty name.
  const std::string value_name = name ? name : "";
  key_of(hive, path).values[ascii_lower(value_name)] = {value_name,
                                                        {type, std::vector<std::uint8_t>(data, data + size)}};
  return save_hive(hive) < 0 ? plat::ERROR_GEN_FAILURE : plat::ERROR_SUCCESS;
}

// Only the handle is dropped. There is nothing to write out, since each change was saved when it
// was made.
plat::LSTATUS Registry::reg_close_key(plat::HKEY key) {
  AnnotatedLock lock(mutex_);
  return open_keys_.remove(key) ? plat::ERROR_SUCCESS : plat::ERROR_INVALID_HANDLE;
}

}  // namespace sim

namespace plat {

// The registry functions return their error directly and leave the thread's last error alone.
LSTATUS RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value, DWORD flags, DWORD* type, LPVOID data,
                     DWORD* data_size) {
  return sim::Registry::instance().reg_get_value(key, sub_key, value, flags, type, data, data_size);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD /*reserved*/, LPSTR /*key_class*/,
                        DWORD options, REGSAM desired_access, LPVOID security_attributes,
                        HKEY* result, DWORD* disposition) {
  // Only plain persistent keys are simulated; other options and security attributes are refused,
  // not ignored.
  if (options != REG_OPTION_NON_VOLATILE || security_attributes) return ERROR_INVALID_PARAMETER;
  return sim::Registry::instance().reg_create_key(key, sub_key, desired_access, result, disposition);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD /*reserved*/, DWORD type,
                       const BYTE* data, DWORD data_size) {
  return sim::Registry::instance().reg_set_value(key, value_name, type, data, data_size);
}

LSTATUS RegCloseKey(HKEY key) { return sim::Registry::instance().reg_close_key(key); }

}  // namespace plat
