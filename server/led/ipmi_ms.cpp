/*
 * Sends a raw IPMI request by calling a method on the WMI object of the IPMI driver. ipmi_request
 * takes the mutex, lets ipmi_cmdraw_ms open the connection and run the method, then closes the
 * connection before it unlocks. They share one global connection, and COM is initialised per
 * thread, so opening and closing must happen on the same thread under the same lock. Request
 * fields go in as VARIANT properties; the answer's bytes come back without the completion code,
 * which is returned separately.
 */
#include "server/led/ipmi_ms.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/annotated_mutex.h"
#include "platform/win32_wmi.h"
#include "server/hw/sys/wmi_connect.h"

namespace {

constexpr const char16_t* kIpmiNamespace = u"ROOT\\WMI";
constexpr const char16_t* kIpmiClass = u"Microsoft_IPMI";
constexpr const char16_t* kIpmiInstances = u"microsoft_ipmi";
constexpr const char16_t* kRequestResponse = u"RequestResponse";

// The provider's connection; opened by the first request, closed after each.
struct IpmiConnection {
  plat::IWbemLocator* locator = nullptr;
  plat::IWbemServices* services = nullptr;
  plat::IWbemClassObject* ipmi_class = nullptr;
  plat::IEnumWbemClassObject* instances = nullptr;
  plat::IWbemClassObject* instance = nullptr;
  std::u16string path;  // the instance's __RelPath
  bool opened = false;
};

AnnotatedMutex ipmi_mutex;
IpmiConnection connection DRAVO_GUARDED_BY(ipmi_mutex);

template <class T>
void release(T*& object) {
  // The pointer is nulled as well, so a second release does nothing and the next open starts from
  // null.
  if (object) object->Release();
  object = nullptr;
}

// A BSTR for the length of one call.
class ScopedBstr {
 public:
  explicit ScopedBstr(const char16_t* text) : text_(plat::SysAllocString(text)) {}
  ~ScopedBstr() { plat::SysFreeString(text_); }
  // A copy would free the same string twice.
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  plat::BSTR get() const { return text_; }

 private:
  plat::BSTR text_;
};

// An unlisted code gives an empty name; the caller prints the number beside it.
const char* wbem_error_name(plat::HRESULT hr) {
  switch (hr) {
    case plat::WBEM_E_FAILED: return "WBEM_E_FAILED";
    case plat::WBEM_E_NOT_FOUND: return "WBEM_E_NOT_FOUND";
    case plat::WBEM_E_ACCESS_DENIED: return "WBEM_E_ACCESS_DENIED";
    case plat::WBEM_E_PROVIDER_FAILURE: return "WBEM_E_PROVIDER_FAILURE";
    case plat::WBEM_E_TYPE_MISMATCH: return "WBEM_E_TYPE_MISMATCH";
    case plat::WBEM_E_OUT_OF_MEMORY: return "WBEM_E_OUT_OF_MEMORY";
    case plat::WBEM_E_INVALID_CONTEXT: return "WBEM_E_INVALID_CONTEXT";
    case plat::WBEM_E_INVALID_PARAMETER: return "WBEM_E_INVALID_PARAMETER";
    case plat::WBEM_E_NOT_AVAILABLE: return "WBEM_E_NOT_AVAILABLE";
    case plat::WBEM_E_CRITICAL_ERROR: return "WBEM_E_CRITICAL_ERROR";
    default: return "";
  }
}

// Interfaces must be released before CoUninitialize, which balances the CoInitializeEx of
// ipmi_open_ms. Null members are skipped, so this also cleans up a partly opened connection.
void ipmi_close_ms() DRAVO_REQUIRES(ipmi_mutex) {
  release(connection.instance);
  release(connection.instances);
  release(connection.ipmi_class);
  release(connection.services);
  release(connection.locator);
  connection.path.clear();
  connection.opened = false;
  plat::CoUninitialize();
}

// Returns with either a complete connection and COM initialised, or nothing held and COM
// uninitialised again.
int ipmi_open_ms() DRAVO_REQUIRES(ipmi_mutex) {
  if (plat::FAILED(plat::CoInitializeEx(nullptr, plat::COINIT_MULTITHREADED))) return -EIO;
  // Locator, connection and proxy security; on failure it has uninitialised COM.
  if (wmi_connect(connection.locator, connection.services, kIpmiNamespace) < 0) return -EIO;
  plat::HRESULT hr;
  {
    ScopedBstr class_name(kIpmiClass);
    hr = connection.services->GetObject(class_name.get(), 0, nullptr, &connection.ipmi_class,
                                        nullptr);
  }
  if (plat::SUCCEEDED(hr)) {
    ScopedBstr instances_name(kIpmiInstances);
    hr = connection.services->CreateInstanceEnum(instances_name.get(), 0, nullptr,
                                                 &connection.instances);
  }
  plat::ULONG returned = 0;
  if (plat::SUCCEEDED(hr))
    hr = connection.instances->Next(plat::WBEM_INFINITE, 1, &connection.instance, &returned);
  // Next reports the end of an enumeration with a success code, so only the count shows that an
  // instance was found.
  if (plat::FAILED(hr) || returned != 1) {
    ipmi_close_ms();
    return -EIO;
  }
  plat::VARIANT path;
  plat::VariantInit(&path);
  hr = connection.instance->Get(u"__RelPath", 0, &path, nullptr, nullptr);
  if (plat::FAILED(hr) || path.vt != plat::VT_BSTR || !path.bstrVal) {
    plat::VariantClear(&path);
    ipmi_close_ms();
    return -EIO;
  }
  // ExecMethod addresses the instance by this path; it is copied because VariantClear frees the
  // BSTR.
  connection.path = path.bstrVal;
  plat::VariantClear(&path);
  connection.opened = true;
  return 0;
}

bool put_byte(plat::IWbemClassObject* params, const char16_t* name, std::uint8_t value) {
  plat::VARIANT v;
  plat::VariantInit(&v);
  v.vt = plat::VT_UI1;
  v.bVal = value;
  return plat::SUCCEEDED(params->Put(name, 0, &v, 0));
}

bool put_request_data(plat::IWbemClassObject* params, const std::vector<std::uint8_t>& data) {
  plat::VARIANT size;
  plat::VariantInit(&size);
  size.vt = plat::VT_I4;
  size.lVal = static_cast<plat::LONG>(data.size());
  if (plat::FAILED(params->Put(u"RequestDataSize", 0, &size, 0))) return false;
  plat::SAFEARRAY* array =
      plat::SafeArrayCreateVector(plat::VT_UI1, 0, static_cast<plat::ULONG>(data.size()));
  if (!array) return false;
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  if (!data.empty()) std::memcpy(array->pvData, data.data(), data.size());
  plat::VARIANT bytes;
  plat::VariantInit(&bytes);
  bytes.vt = plat::VT_ARRAY | plat::VT_UI1;
  bytes.parray = array;
  const plat::HRESULT hr = params->Put(u"RequestData", 0, &bytes, 0);
  // The variant owns the array by now, so this frees it whether or not Put succeeded.
  plat::VariantClear(&bytes);
  if (plat::FAILED(hr)) {
    std::printf("Put(RequestData) error %x\n", static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

// Widens several integer types to one, so the caller need not know which type the provider chose.
// Any other type, VT_NULL included, gives false and leaves out unchanged.
bool get_number(plat::IWbemClassObject* params, const char16_t* name, std::int64_t& out) {
  plat::VARIANT v;
  plat::VariantInit(&v);
  if (plat::FAILED(params->Get(name, 0, &v, nullptr, nullptr))) return false;
  bool ok = true;
  switch (v.vt) {
    case plat::VT_UI1: out = v.bVal; break;
    case plat::VT_I2: out = v.iVal; break;
    case plat::VT_UI2: out = v.uiVal; break;
    case plat::VT_I4: out = v.lVal; break;
    case plat::VT_UI4: out = v.ulVal; break;
    default: ok = false;
  }
  plat::VariantClear(&v);
  return ok;
}

// Copies response bytes 1 to `length` (byte 0 is the completion code), never
// past the array the provider returned. A failed read leaves the buffer alone.
void copy_response(plat::IWbemClassObject* params, std::uint8_t* response, std::uint32_t& length) {
  plat::VARIANT v;
  plat::VariantInit(&v);
  if (plat::SUCCEEDED(params->Get(u"ResponseData", 0, &v, nullptr, nullptr)) &&
      v.vt == (plat::VT_ARRAY | plat::VT_UI1) && v.parray) {
    const std::uint32_t returned = v.parray->rgsabound[0].cElements;
    // With 12 elements returned and a length of 11 or more, elements 1 to 11 go to response[0] to
    // response[10]. The test for zero keeps the unsigned subtraction from wrapping.
    length = std::min(length, returned > 0 ? returned - 1 : 0);
    if (length > 0) std::memcpy(response, static_cast<const std::uint8_t*>(v.parray->pvData) + 1, length);
  }
  plat::VariantClear(&v);
}

// One request.
int ipmi_cmdraw_ms(const IpmiRawRequest& request, std::uint8_t* response, std::uint32_t& length,
                   std::uint8_t& completion_code) DRAVO_REQUIRES(ipmi_mutex) {
  if (!connection.opened && ipmi_open_ms() < 0) return -EIO;
  plat::IWbemClassObject* in_definition = nullptr;
  plat::IWbemClassObject* in_params = nullptr;
  plat::IWbemClassObject* out_params = nullptr;
  // Stays -EIO until both result numbers have been read. A non-zero completion code still gives 0
  // and is left for the caller to judge.
  int rc = -EIO;
  // The chain stops at the first failing step. Pointers not yet obtained are still null, so the
  // releases below serve every path.
  if (plat::SUCCEEDED(connection.ipmi_class->GetMethod(kRequestResponse, 0, &in_definition, nullptr)) &&
      plat::SUCCEEDED(in_definition->SpawnInstance(0, &in_params)) &&
      put_byte(in_params, u"Command", request.command) &&
      put_byte(in_params, u"NetworkFunction", request.network_function) &&
      put_byte(in_params, u"Lun", kIpmiLun) &&
      put_byte(in_params, u"ResponderAddress", kIpmiResponderAddress) &&
      put_request_data(in_params, request.data)) {
    ScopedBstr path(connection.path.c_str());
    ScopedBstr method(kRequestResponse);
    const plat::HRESULT hr = connection.services->ExecMethod(path.get(), method.get(), 0, nullptr,
                                                             in_params, &out_params, nullptr);
    std::int64_t code = 0;
    std::int64_t size = 0;
    if (plat::FAILED(hr)) {
      std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", static_cast<unsigned>(hr),
                  wbem_error_name(hr));
    } else if (get_number(out_params, u"CompletionCode", code) &&
               get_number(out_params, u"ResponseDataSize", size)) {
      completion_code = static_cast<std::uint8_t>(code);
      // ResponseDataSize counts the completion code too, hence the minus one: a size of 12 against
      // a capacity of 20 gives 11.
      length = std::min<std::uint32_t>(length, size > 0 ? static_cast<std::uint32_t>(size - 1) : 0);
      copy_response(out_params, response, length);
      rc = 0;
    }
  }
  release(out_params);
  release(in_params);
  release(in_definition);
  return rc;
}

}  // namespace

int ipmi_request(const IpmiRawRequest& request, std::uint8_t* response, std::uint32_t& length,
                 std::uint8_t& completion_code) {
  AnnotatedLock lock(ipmi_mutex);
  // A failed request may never write it, so the log and the caller see 0 and not an old value.
  completion_code = 0;
  const int rc = ipmi_cmdraw_ms(request, response, length, completion_code);
  if (rc < 0 || completion_code != 0)
    spdlog::debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, completion_code);
  // After a failed open, COM is already uninitialised and opened is still false; closing then
  // would uninitialise it once too often.
  if (connection.opened) ipmi_close_ms();
  return rc;
}
