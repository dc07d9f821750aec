/*
 * Switches storage controllers from one driver to another through the Windows setup API.
 * FindAndUnbindDriver walks the present storage ports and compares driver descriptions; for each
 * match UnbindDriverByDevice lists the compatible drivers and installs the first with a different
 * description through DiInstallDevice. The device set belongs to the outer walk, which frees it at
 * the end, while each driver list is built and freed per device.
 */
#include "client/internal/windowslib/driver_binding.h"

#include <algorithm>
#include <cstdio>

#include "client/internal/windowslib/system_error.h"
#include "client/internal/windowslib/wide_text.h"
#include "platform/win32_library.h"
#include "platform/win32_newdev.h"

namespace dravoctl::windowslib {

namespace {

// The end of an enumeration: ERROR_NO_MORE_ITEMS, told by its text.
bool IsEndOfList(const Error& error) {
  std::string text = error.message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("no more") != std::string::npos;
}

// The text of a zero-ended wide field or property value.
std::u16string WideField(const char16_t* text, size_t capacity) {
  // Stops at the first zero, or at the capacity when there is none, so it never reads past the
  // field.
  return std::u16string(text, std::find(text, text + capacity, u'\0'));
}

Result<plat::DiInstallDeviceFn> LoadDiInstallDevice() {
  // Set only on success, so a failed load is tried again at the next call.
  static plat::DiInstallDeviceFn loaded = nullptr;
  if (loaded) return loaded;
  const plat::HMODULE library = plat::LoadLibraryW(u"newdev.dll");
  if (!library) return LastSystemError();
  loaded = reinterpret_cast<plat::DiInstallDeviceFn>(plat::GetProcAddress(library, "DiInstallDevice"));
  if (!loaded) {
    // Taken before FreeLibrary, which may replace the thread's last error.
    const Error error = LastSystemError();
    plat::FreeLibrary(library);
    return error;
  }
  return loaded;  // the library stays loaded for the process
}

}  // namespace

Result<bool> DiInstallDevice(plat::HDEVINFO set, plat::SP_DEVINFO_DATA* device,
                             plat::SP_DRVINFO_DATA_V2_W* driver, plat::DWORD flags) {
  const Result<plat::DiInstallDeviceFn> install = LoadDiInstallDevice();
  if (!install.ok()) return *install.error;
  plat::BOOL reboot = plat::FALSE;
  // The outcome is judged by the last error alone, so a code left over from an earlier call must
  // be cleared or it would be taken for a failure of this one.
  plat::SetLastError(plat::ERROR_SUCCESS);
  install.value(nullptr, set, device, driver, flags, &reboot);
  if (const plat::DWORD code = plat::GetLastError(); code != plat::ERROR_SUCCESS)
    return SystemError(code);
  return reboot != plat::FALSE;
}

void UnbindDriverByDevice(plat::HDEVINFO set, plat::SP_DEVINFO_DATA* device,
                          const std::string& description) {
  if (!plat::SetupDiBuildDriverInfoList(set, device, plat::SPDIT_COMPATDRIVER)) {
    std::printf("SetupDiBuildDriverInfoList() failed, err=%s\n", LastSystemError().message().c_str());
    return;
  }
  const std::u16string unwanted = Wide(description);
  plat::SP_DRVINFO_DATA_V2_W driver{};
  // The setup API checks this size to tell the structure's version and refuses the call if it is
  // not set.
  driver.cbSize = sizeof driver;
  for (plat::DWORD i = 0; plat::SetupDiEnumDriverInfoW(set, device, plat::SPDIT_COMPATDRIVER, i, &driver);
       ++i) {
    // Drivers with the unwanted description are passed over, whatever their letter case.
    if (EqualFold(WideField(driver.Description, plat::LINE_LEN), unwanted)) continue;
    const Result<bool> installed = DiInstallDevice(set, device, &driver, plat::DIIDFLAG_SHOWSEARCHUI);
    if (!installed.ok())
      std::printf("DiInstallDevice() failed. errmsg=%s\n", installed.error->message().c_str());
    // Only one driver is tried: a failed installation is printed, and the next candidate is not
    // attempted.
    break;
  }
  // Frees the list built above; the early return has none to free.
  plat::SetupDiDestroyDriverInfoList(set, device, plat::SPDIT_COMPATDRIVER);
}

void FindAndUnbindDriver(const std::string& description) {
  const plat::HDEVINFO set = plat::SetupDiGetClassDevsExW(
      &plat::GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
      plat::DIGCF_PRESENT | plat::DIGCF_DEVICEINTERFACE, nullptr, nullptr, nullptr);
  if (set == plat::INVALID_HANDLE_VALUE || set == nullptr) {
    std::printf("SetupDiGetClassDevsEx() failed, err=%s\n", LastSystemError().message().c_str());
    return;
  }
  const std::u16string wanted = Wide(description);
  plat::SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  plat::DWORD index = 0;
  for (; plat::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    // Zeroed anew in each round, so no text from the previous device can remain in it.
    char16_t value[plat::LINE_LEN] = {};
    plat::DEVPROPTYPE type = 0;
    if (!plat::SetupDiGetDevicePropertyW(set, &device, &plat::DEVPKEY_Device_DriverDesc, &type,
                                         reinterpret_cast<plat::BYTE*>(value), sizeof value,
                                         nullptr, 0)) {
      std::printf("SetupDiGetDeviceProperty() failed. err=%s\n", LastSystemError().message().c_str());
      // A device whose description cannot be read is reported and skipped; the walk goes on with
      // the next index.
      continue;
    }
    if (EqualFold(WideField(value, plat::LINE_LEN), wanted)) UnbindDriverByDevice(set, &device, description);
  }
  // Read straight after the loop, before another call can replace the code that ended it.
  const Error end = LastSystemError();
  if (!IsEndOfList(end)) std::printf("SetupDiEnumDeviceInfo() failed. err=%s\n", end.message().c_str());
  plat::SetupDiDestroyDeviceInfoList(set);
}

}  // namespace dravoctl::windowslib
