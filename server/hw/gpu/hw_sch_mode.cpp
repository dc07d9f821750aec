/*
 * Reads the machine-wide scheduling value and writes it only when it differs from the wanted one.
 * Failures are logged and the function returns normally, so the caller learns only whether a
 * reboot is needed.
 */
#include "server/hw/gpu/hw_sch_mode.h"

#include <spdlog/spdlog.h>

#include "platform/win32_registry.h"

namespace {
constexpr const char* kGraphicsDriversKey = R"(SYSTEM\CurrentControlSet\Control\GraphicsDrivers)";
constexpr const char* kHwSchMode = "HwSchMode";
constexpr plat::DWORD kHwSchModeOn = 2;
}  // namespace

void set_hw_sch_mode(bool& reboot_needed) {
  reboot_needed = false;
  plat::DWORD mode = 0;
  plat::DWORD size = sizeof mode;
  const plat::LSTATUS read = plat::RegGetValueA(plat::HKEY_LOCAL_MACHINE, kGraphicsDriversKey,
                                                kHwSchMode, plat::RRF_RT_REG_DWORD | plat::RRF_NOEXPAND,
                                                nullptr, &mode, &size);
  // A missing value ends up here too; taking it as 0 leads on to the write below.
  if (read != plat::ERROR_SUCCESS) {
    spdlog::debug("Failed to read reg HwSchMode. rc={}", read);
    mode = 0;
  }
  if (mode == kHwSchModeOn) return;

  plat::HKEY key = nullptr;
  // Opens the key, or creates it when absent, with the right to set values only.
  const plat::LSTATUS opened = plat::RegCreateKeyExA(
      plat::HKEY_LOCAL_MACHINE, kGraphicsDriversKey, 0, nullptr, plat::REG_OPTION_NON_VOLATILE,
      plat::KEY_SET_VALUE, nullptr, &key, nullptr);
  if (opened != plat::ERROR_SUCCESS) {
    spdlog::error("Failed to open reg HwSchMode. rc={}", opened);
    return;
  }
  const plat::LSTATUS set =
      plat::RegSetValueExA(key, kHwSchMode, 0, plat::REG_DWORD,
                           reinterpret_cast<const plat::BYTE*>(&kHwSchModeOn), sizeof kHwSchModeOn);
  // Closed before the result is looked at, so both outcomes release the key.
  plat::RegCloseKey(key);
  if (set != plat::ERROR_SUCCESS) {
    spdlog::error("Failed to set reg HwSchMode. rc={}", set);
    return;
  }
  reboot_needed = true;
}
