// The machine's registry: HKEY_LOCAL_MACHINE kept in <root>/registry/HKEY_LOCAL_MACHINE.yaml,
// shared by every process on the machine. Until the file exists the machine
// file's `registry:` section gives the initial keys and values:
//
//   registry:
//     HKEY_LOCAL_MACHINE:
//       'SYSTEM\CurrentControlSet\Control\GraphicsDrivers':
//         HwSchMode: 2                                 # an integer is a REG_DWORD
//         Label: "text"                                # a text is a REG_SZ
//         Blob: {type: REG_BINARY, data: "00ff"}       # the full form, as the file keeps it
//
// Every call reads the file afresh and writes it whole, so another process sees
// each change at once. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/services/call_errors.h"
#include "platform/sim/services/handle_table.h"
#include "platform/win32_registry.h"

namespace sim {

// Calls that a test can make fail.
enum class RegistryCall { CreateKey, SetValue };

struct RegistryValue {
  plat::DWORD type = plat::REG_NONE;
  std::vector<std::uint8_t> data;  // as stored by RegSetValueExA
};

class Registry {
 public:
  static Registry& instance();

  // Direct access for the machine and for tests; key paths below HKEY_LOCAL_MACHINE.
  std::optional<RegistryValue> value(std::string_view key_path, std::string_view name) const;
  int set_value(std::string_view key_path, std::string_view name, RegistryValue value);
  // Makes a platform call fail with `error` until cleared with 0.
  void fail_call(RegistryCall call, plat::DWORD error);

  // The platform calls; Win32 error numbers.
  plat::LSTATUS reg_get_value(plat::HKEY key, const char* sub_key, const char* name, plat::DWORD flags,
                          plat::DWORD* type, void* data, plat::DWORD* size) const;
  plat::LSTATUS reg_create_key(plat::HKEY key, const char* sub_key, plat::REGSAM access,
                           plat::HKEY* result, plat::DWORD* disposition);
  plat::LSTATUS reg_set_value(plat::HKEY key, const char* name, plat::DWORD type,
                          const std::uint8_t* data, plat::DWORD size);
  plat::LSTATUS reg_close_key(plat::HKEY key);

 private:
  struct OpenKey {
    std::string path;  // below HKEY_LOCAL_MACHINE, as spelled when opened
    plat::REGSAM access;
  };

  Registry() = default;
  // The key path `sub_key` names below `key`; false for a handle that is not open.
  bool resolve(plat::HKEY key, const char* sub_key, std::string& path, plat::REGSAM* access) const
      DRAVO_REQUIRES(mutex_);

  mutable AnnotatedMutex mutex_;  // serialises this process's reads and writes of the file
  HandleTable<OpenKey> open_keys_ DRAVO_GUARDED_BY(mutex_){0x4E0010};
  CallErrors<RegistryCall, 2, plat::DWORD> failures_;
};

}  // namespace sim
