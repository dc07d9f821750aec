// WMI: a locator connects to a namespace; the services run queries, enumerate
// the instances of a class, fetch class objects and execute methods; class
// objects carry properties.
//
//   services->ExecQuery(wql, query, plat::WBEM_FLAG_FORWARD_ONLY | plat::WBEM_FLAG_RETURN_IMMEDIATELY,
//                       nullptr, &enumerator);
//   while (enumerator->Next(plat::WBEM_INFINITE, 1, &object, &returned) == plat::WBEM_S_NO_ERROR) {
//     object->Get(u"Manufacturer", 0, &value, nullptr, nullptr); ...
//   }
//
// Namespaces of this machine: "ROOT\CIMV2" with Win32_ComputerSystem,
// Win32_ComputerSystemProduct and Win32_BIOS; "ROOT\WMI" with Microsoft_IPMI and
// its method RequestResponse, answered by the baseboard management controller.
#pragma once

#include "platform/win32_com.h"

namespace plat {

using CIMTYPE = LONG;

struct IWbemContext;
struct IWbemCallResult;
struct IWbemServices;
struct IWbemClassObject;
struct IEnumWbemClassObject;

inline constexpr CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IWbemServices = {
    0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
inline constexpr IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
// The first ten WMI error codes, in order.
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003);
inline constexpr HRESULT WBEM_E_PROVIDER_FAILURE = static_cast<HRESULT>(0x80041004);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005);
inline constexpr HRESULT WBEM_E_OUT_OF_MEMORY = static_cast<HRESULT>(0x80041006);
inline constexpr HRESULT WBEM_E_INVALID_CONTEXT = static_cast<HRESULT>(0x80041007);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008);
inline constexpr HRESULT WBEM_E_NOT_AVAILABLE = static_cast<HRESULT>(0x80041009);
inline constexpr HRESULT WBEM_E_CRITICAL_ERROR = static_cast<HRESULT>(0x8004100A);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
inline constexpr HRESULT WBEM_E_INVALID_OPERATION = static_cast<HRESULT>(0x80041016);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102E);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103A);

inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_INFINITE = -1;

inline constexpr CIMTYPE CIM_SINT32 = 3;
inline constexpr CIMTYPE CIM_STRING = 8;
inline constexpr CIMTYPE CIM_UINT8 = 17;
inline constexpr CIMTYPE CIM_UINT32 = 19;
inline constexpr CIMTYPE CIM_FLAG_ARRAY = 0x2000;

struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(const BSTR network_resource, const BSTR user,
                                const BSTR password, const BSTR locale, LONG security_flags,
                                const BSTR authority, IWbemContext* context,
                                IWbemServices** services) = 0;

 protected:
  ~IWbemLocator() = default;
};

struct IWbemServices : IUnknown {
  // The class object of a class name.
  virtual HRESULT GetObject(const BSTR object_path, LONG flags, IWbemContext* context,
                            IWbemClassObject** object, IWbemCallResult** call_result) = 0;
  // Only "WQL" and queries of the form SELECT * FROM <class>.
  virtual HRESULT ExecQuery(const BSTR query_language, const BSTR query, LONG flags,
                            IWbemContext* context, IEnumWbemClassObject** enumerator) = 0;
  virtual HRESULT CreateInstanceEnum(const BSTR class_name, LONG flags, IWbemContext* context,
                                     IEnumWbemClassObject** enumerator) = 0;
  virtual HRESULT ExecMethod(const BSTR object_path, const BSTR method_name, LONG flags,
                             IWbemContext* context, IWbemClassObject* in_params,
                             IWbemClassObject** out_params, IWbemCallResult** call_result) = 0;

 protected:
  ~IWbemServices() = default;
};

struct IEnumWbemClassObject : IUnknown {
  // WBEM_S_NO_ERROR when `count` objects were returned, WBEM_S_FALSE when fewer.
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                       ULONG* returned) = 0;

 protected:
  ~IEnumWbemClassObject() = default;
};

struct IWbemClassObject : IUnknown {
  // Instances also have "__CLASS" and "__RELPATH" (the path for ExecMethod).
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type,
                      LONG* flavor) = 0;
  virtual HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
  // An instance of a class object, such as a method's input parameters.
  virtual HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) = 0;
  // The input and output parameter definitions of a method of a class object.
  virtual HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in_signature,
                            IWbemClassObject** out_signature) = 0;

 protected:
  ~IWbemClassObject() = default;
};

}  // namespace plat
