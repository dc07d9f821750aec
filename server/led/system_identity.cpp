/*
 * Answers a question about the machine with one WMI query: an attribute name is mapped to a class
 * and a property, the instances of the class are walked, and the property's text is copied to the
 * caller. Each call runs the whole cycle of COM initialisation, connection, query and release, and
 * keeps nothing for the next. Interfaces must be released before CoUninitialize, which therefore
 * comes last.
 */
#include "server/led/system_identity.h"

#include <cerrno>

#include <spdlog/spdlog.h>

#include "platform/win32_types.h"
#include "platform/win32_wmi.h"
#include "server/hw/sys/text_convert.h"
#include "server/hw/sys/wmi_connect.h"

namespace {

// HRESULT is signed; without the cast a failure such as 0x80041001 would be printed as a negative
// number.
std::uint32_t hex(plat::HRESULT hr) { return static_cast<std::uint32_t>(hr); }

struct SysinfoSource {
  std::string class_name;
  std::string property;
};

SysinfoSource sysinfo_source(const std::string& name) {
  if (name == "sys_vendor") return {"Win32_ComputerSystem", "Manufacturer"};
  if (name == "product_name") return {"Win32_ComputerSystem", "Model"};
  if (name == "product_version") return {"Win32_ComputerSystemProduct", "Version"};
  if (name == "bios_version") return {"Win32_BIOS", "SMBIOSBIOSVersion"};
  // An unlisted name is passed on as it stands, so "SystemFamily" is read as that property. For a
  // property the class lacks, Get fails in read_objects and the output stays as it was.
  return {"Win32_ComputerSystem", name};
}

// Reads the property of every object the enumerator returns; the last one stays.
void read_objects(plat::IEnumWbemClassObject* enumerator, const std::u16string& property,
                  std::string& out) {
  for (;;) {
    plat::IWbemClassObject* object = nullptr;
    plat::ULONG returned = 0;
    if (enumerator->Next(plat::WBEM_INFINITE, 1, &object, &returned) != plat::WBEM_S_NO_ERROR ||
        returned == 0)
      break;
    plat::VARIANT value;
    plat::VariantInit(&value);
    // Only a non-null string is taken; a null or numeric property leaves the output alone. The
    // text is converted before VariantClear frees it.
    if (plat::SUCCEEDED(object->Get(property.c_str(), 0, &value, nullptr, nullptr)) &&
        value.vt == plat::VT_BSTR && value.bstrVal)
      out = to_narrow_string(value.bstrVal, CP_UTF8);
    plat::VariantClear(&value);
    object->Release();
  }
}

}  // namespace

int wmi_query_property(const char16_t* wmi_namespace, const std::string& property,
                       const std::string& class_name, std::string& out) {
  plat::HRESULT hr = plat::CoInitializeEx(nullptr, plat::COINIT_MULTITHREADED);
  // S_FALSE, for a thread that has COM already, counts as success and is balanced by the
  // CoUninitialize below. A thread set up as single-threaded apartment gets RPC_E_CHANGED_MODE and
  // fails here.
  if (plat::FAILED(hr)) {
    spdlog::error("Failed to initialize COM library. Error code = 0x{0:x}", hex(hr));
    return -EIO;
  }
  hr = plat::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, plat::RPC_C_AUTHN_LEVEL_DEFAULT,
                                  plat::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, plat::EOAC_NONE,
                                  nullptr);
  // Security is set once per process: a later query finds it set already.
  if (plat::FAILED(hr) && hr != plat::RPC_E_TOO_LATE) {
    spdlog::error("Failed to initialize security. Error code = 0x{0:x}", hex(hr));
    plat::CoUninitialize();
    return -EIO;
  }
  plat::IWbemLocator* locator = nullptr;
  plat::IWbemServices* services = nullptr;
  if (wmi_connect(locator, services, wmi_namespace) < 0) return -EIO;  // COM released there
  plat::IEnumWbemClassObject* enumerator = nullptr;
  {
    // ExecQuery does not take over its input strings, so both are freed here whatever it returns.
    plat::BSTR language = plat::SysAllocString(u"WQL");
    plat::BSTR query = plat::SysAllocString(to_wide_string("SELECT * FROM " + class_name, CP_UTF8).c_str());
    // Forward-only lets the enumerator be walked once, which is enough for the single pass in
    // read_objects.
    hr = services->ExecQuery(language, query,
                             plat::WBEM_FLAG_FORWARD_ONLY | plat::WBEM_FLAG_RETURN_IMMEDIATELY,
                             nullptr, &enumerator);
    plat::SysFreeString(query);
    plat::SysFreeString(language);
  }
  int rc = 0;
  if (plat::FAILED(hr)) {
    spdlog::error("Query for operating system name failed.. Error code = 0x{0:x}", hex(hr));
    rc = -EIO;
  } else {
    read_objects(enumerator, to_wide_string(property, CP_UTF8), out);
    enumerator->Release();
  }
  services->Release();
  locator->Release();
  plat::CoUninitialize();
  return rc;
}

int get_sysinfo(std::string& out, const std::string& name) {
  const SysinfoSource source = sysinfo_source(name);
  if (wmi_query_property(u"ROOT\\CIMV2", source.property, source.class_name, out) < 0) {
    spdlog::error("Failed to get sysinfo {} error: {}", name, plat::GetLastError());
    return -EIO;
  }
  return 0;
}
