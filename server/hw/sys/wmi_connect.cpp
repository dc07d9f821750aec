/*
 * Creates the WMI locator, connects it to a namespace and sets the security of the services proxy,
 * in that order. Each failing step undoes the earlier ones in reverse, with CoUninitialize last
 * because interfaces must be released while COM is still running.
 */
#include "server/hw/sys/wmi_connect.h"

#include <cerrno>

#include <spdlog/spdlog.h>

namespace {
// HRESULT is signed; without the cast 0x80070005 would print as -7ff8fffb.
std::uint32_t hex(plat::HRESULT hr) { return static_cast<std::uint32_t>(hr); }
}  // namespace

int wmi_connect(plat::IWbemLocator*& locator, plat::IWbemServices*& services,
                const char16_t* wmi_namespace) {
  locator = nullptr;
  services = nullptr;
  plat::HRESULT hr = plat::CoCreateInstance(plat::CLSID_WbemLocator, nullptr,
                                            plat::CLSCTX_INPROC_SERVER, plat::IID_IWbemLocator,
                                            reinterpret_cast<plat::LPVOID*>(&locator));
  if (plat::FAILED(hr)) {
    spdlog::error("Failed to create IWbemLocator object. Error code = 0x{0:x}", hex(hr));
    plat::CoUninitialize();
    return -EPERM;
  }
  // ConnectServer takes a BSTR, so the text is copied into one and freed whether or not the
  // connection succeeds.
  plat::BSTR name = plat::SysAllocString(wmi_namespace);
  hr = locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  plat::SysFreeString(name);
  if (plat::FAILED(hr)) {
    spdlog::error("Could not connect. Error code = 0x{0:x}", hex(hr));
    locator->Release();
    locator = nullptr;
    plat::CoUninitialize();
    return -EPERM;
  }
  hr = plat::CoSetProxyBlanket(services, plat::RPC_C_AUTHN_WINNT, plat::RPC_C_AUTHZ_NONE, nullptr,
                               plat::RPC_C_AUTHN_LEVEL_CALL, plat::RPC_C_IMP_LEVEL_IMPERSONATE,
                               nullptr, plat::EOAC_NONE);
  if (plat::FAILED(hr)) {
    spdlog::error("Could not set proxy blanket. Error code = 0x{0:x}", hex(hr));
    services->Release();
    locator->Release();
    // Cleared so that the caller holds no pointer to a released object.
    services = nullptr;
    locator = nullptr;
    plat::CoUninitialize();
    return -EPERM;
  }
  return 0;
}
