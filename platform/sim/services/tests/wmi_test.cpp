/*
 * Drives the simulated WMI and BMC through the COM calls a client makes and checks results,
 * injected failures and recorded IPMI requests. Small owners release COM references, strings,
 * variants and the COM initialisation at scope end. query_property runs the WQL path and
 * ipmi_request the provider-method path, both over connect, and both return early with the HRESULT
 * of a failed step. The simulated machine is shared process-wide state, so a test arranges it
 * first and the fixture resets it afterwards.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/services/bmc.h"
#include "platform/sim/wide_text.h"
#include "platform/sim/services/wmi_machine.h"
#include "platform/win32_wmi.h"

namespace {

using plat::HRESULT;

// Owns one COM reference.
template <typename T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  // Gives the callee the address to store its reference in. Nothing held is released first, so use
  // it only on an empty Ref.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct Bstr {
  explicit Bstr(std::u16string_view text) : b(plat::SysAllocString(std::u16string(text).c_str())) {}
  ~Bstr() { plat::SysFreeString(b); }
  plat::BSTR b;
};

struct Variant {
  Variant() { plat::VariantInit(&v); }
  ~Variant() { plat::VariantClear(&v); }
  plat::VARIANT v;
};

// COM initialised on this thread for the length of a scope.
struct ComScope {
  HRESULT hr = plat::CoInitializeEx(nullptr, plat::COINIT_MULTITHREADED);
  ~ComScope() {
    // S_FALSE from a repeated initialisation also counts as success and needs its own
    // CoUninitialize; a failed one must not be balanced.
    if (plat::SUCCEEDED(hr)) plat::CoUninitialize();
  }
};

// A connection to a namespace, made the way the server makes it.
HRESULT connect(const char16_t* space, Ref<plat::IWbemServices>& services) {
  Ref<plat::IWbemLocator> locator;
  HRESULT hr = plat::CoCreateInstance(plat::CLSID_WbemLocator, nullptr, plat::CLSCTX_INPROC_SERVER,
                                      plat::IID_IWbemLocator, reinterpret_cast<void**>(locator.out()));
  if (plat::FAILED(hr)) return hr;
  hr = locator->ConnectServer(Bstr(space).b, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
  if (plat::FAILED(hr)) return hr;
  // The proxy settings go on the services pointer itself, so this comes after ConnectServer. On a
  // failure here services already holds a reference, which the caller's Ref releases.
  return plat::CoSetProxyBlanket(services.p, plat::RPC_C_AUTHN_WINNT, plat::RPC_C_AUTHZ_NONE, nullptr,
                                 plat::RPC_C_AUTHN_LEVEL_CALL, plat::RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, plat::EOAC_NONE);
}

// hr is the first failure or the last success; instances counts the objects fetched, including one
// whose property could not be read.
struct Answer {
  HRESULT hr = plat::S_OK;
  int instances = 0;
  std::string value;
};

// One identity property, queried the way the server's LED platform selection does.
Answer query_property(const std::u16string& class_name, const std::u16string& property) {
  Answer a;
  // Declared before the interface pointers: locals are destroyed in reverse order, so the
  // references are released while COM is still initialised.
  ComScope com;
  if (plat::FAILED(a.hr = com.hr)) return a;
  a.hr = plat::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, plat::RPC_C_AUTHN_LEVEL_DEFAULT,
                                    plat::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, plat::EOAC_NONE, nullptr);
  if (plat::FAILED(a.hr)) return a;
  Ref<plat::IWbemServices> services;
  if (plat::FAILED(a.hr = connect(u"ROOT\\CIMV2", services))) return a;
  Ref<plat::IEnumWbemClassObject> objects;
  // The class name is appended as it stands, so a caller can also pass a longer tail, such as
  // "Win32_ComputerSystem WHERE x", to form a bad query.
  a.hr = services->ExecQuery(Bstr(u"WQL").b, Bstr(u"SELECT * FROM " + class_name).b,
                             plat::WBEM_FLAG_FORWARD_ONLY | plat::WBEM_FLAG_RETURN_IMMEDIATELY,
                             nullptr, objects.out());
  if (plat::FAILED(a.hr)) return a;
  for (;;) {
    Ref<plat::IWbemClassObject> object;
    plat::ULONG returned = 0;
    objects->Next(plat::WBEM_INFINITE, 1, object.out(), &returned);
    // The count, not the HRESULT of Next, ends the loop; a.hr keeps the value from ExecQuery or
    // Get.
    if (returned == 0) break;
    ++a.instances;
    Variant v;
    // The instance is already counted here, which is why a missing property gives WBEM_E_NOT_FOUND
    // together with instances == 1.
    if (plat::FAILED(a.hr = object->Get(property.c_str(), 0, &v.v, nullptr, nullptr))) return a;
    EXPECT_EQ(v.v.vt, plat::VT_BSTR);
    a.value = sim::to_utf8(v.v.bstrVal);
  }
  return a;
}

class Wmi : public ::testing::Test {
 protected:
  void TearDown() override {
    // Both simulators are singletons; without the reset, faults, scripts and changed properties
    // would reach the next test in the process.
    sim::Wmi::instance().reset();
    sim::Bmc::instance().reset();
  }
};

TEST_F(Wmi, SystemIdentityComesFromTheMachineFile) {
  struct Case { std::u16string class_name, property; std::string value; };
  // The last row spells class and property in lower case, since WMI names ignore case.
  const Case cases[] = {
      {u"Win32_ComputerSystem", u"Manufacturer", "Dravo Systems"},
      {u"Win32_ComputerSystem", u"Model", "DS-1000"},
      {u"Win32_ComputerSystemProduct", u"Version", "A00"},
      {u"Win32_BIOS", u"SMBIOSBIOSVersion", "1.0.0"},
      {u"win32_computersystem", u"systemfamily", "DS"},
  };
  for (const Case& c : cases) {  // each one a full connection, security included
    const Answer a = query_property(c.class_name, c.property);
    EXPECT_EQ(a.hr, plat::S_OK) << c.value;
    EXPECT_EQ(a.instances, 1) << c.value;
    EXPECT_EQ(a.value, c.value);
  }
  sim::Wmi::instance().set_property("Win32_ComputerSystem", "Manufacturer", "Other Systems Inc.");
  EXPECT_EQ(query_property(u"Win32_ComputerSystem", u"Manufacturer").value, "Other Systems Inc.");
}

TEST_F(Wmi, QueriesFailOrFindNothingAsTheMachineSays) {
  sim::Wmi& wmi = sim::Wmi::instance();
  // The first fault makes the query itself fail with the given code. The second lets it succeed
  // with an empty result, so both give 0 instances and only hr tells them apart.
  wmi.set_class_fault("Win32_BIOS", {false, plat::WBEM_E_PROVIDER_FAILURE});
  wmi.set_class_fault("Win32_ComputerSystemProduct", {true, 0});
  struct Case { std::u16string class_name, property; HRESULT hr; int instances; };
  const Case cases[] = {
      {u"Win32_BIOS", u"SMBIOSBIOSVersion", plat::WBEM_E_PROVIDER_FAILURE, 0},
      {u"Win32_ComputerSystemProduct", u"Version", plat::S_OK, 0},
      {u"Win32_NoSuchClass", u"Name", plat::WBEM_E_INVALID_CLASS, 0},
      {u"Win32_ComputerSystem", u"NoSuchProperty", plat::WBEM_E_NOT_FOUND, 1},
      {u"Win32_ComputerSystem WHERE x", u"Model", plat::WBEM_E_INVALID_QUERY, 0},
  };
  for (const Case& c : cases) {
    const Answer a = query_property(c.class_name, c.property);
    EXPECT_EQ(a.hr, c.hr) << sim::to_utf8(c.class_name);
    EXPECT_EQ(a.instances, c.instances) << sim::to_utf8(c.class_name);
  }
}

TEST_F(Wmi, EachConnectionStepCanBeMadeToFail) {
  const HRESULT injected = static_cast<HRESULT>(0x80070005);
  for (sim::WmiStep step : {sim::WmiStep::Initialize, sim::WmiStep::Security, sim::WmiStep::CreateLocator,
                            sim::WmiStep::Connect, sim::WmiStep::ProxyBlanket}) {
    sim::Wmi::instance().fail(step, injected);
    EXPECT_EQ(query_property(u"Win32_ComputerSystem", u"Model").hr, injected) << static_cast<int>(step);
    sim::Wmi::instance().fail(step, plat::S_OK);
  }
  ComScope com;
  Ref<plat::IWbemServices> services;
  EXPECT_EQ(connect(u"ROOT\\NOWHERE", services), plat::WBEM_E_INVALID_NAMESPACE);
}

TEST_F(Wmi, SecurityIsSetOncePerLifeOfCom) {
  const auto security = [] {
    return plat::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr);
  };
  Ref<plat::IWbemLocator> locator;
  // No ComScope is alive yet, so the creation must be refused.
  EXPECT_EQ(plat::CoCreateInstance(plat::CLSID_WbemLocator, nullptr, plat::CLSCTX_INPROC_SERVER,
                                   plat::IID_IWbemLocator, reinterpret_cast<void**>(locator.out())),
            plat::CO_E_NOTINITIALIZED);
  {
    ComScope com;
    EXPECT_EQ(com.hr, plat::S_OK);
    // The count goes 1, 2, then back to 1 with the CoUninitialize, so COM is still alive for the
    // security calls that follow.
    EXPECT_EQ(plat::CoInitializeEx(nullptr, plat::COINIT_MULTITHREADED), plat::S_FALSE);
    plat::CoUninitialize();
    EXPECT_EQ(security(), plat::S_OK);
    EXPECT_EQ(security(), plat::RPC_E_TOO_LATE);
  }
  // The scope above dropped the count to 0, which ended that life of COM; this starts a new one,
  // where security can be set again.
  ComScope again;
  EXPECT_EQ(security(), plat::S_OK);
}

struct IpmiResult {
  HRESULT hr = plat::S_OK;
  std::uint8_t completion_code = 0;
  plat::LONG response_size = 0;
  std::vector<std::uint8_t> response;  // ResponseData, completion code first
};

HRESULT put_byte(plat::IWbemClassObject* in, const char16_t* name, std::uint8_t value) {
  Variant v;
  v.v.vt = plat::VT_UI1;
  v.v.bVal = value;
  return in->Put(name, 0, &v.v, 0);
}

// One raw request through the IPMI provider, made the way the server's LED code does.
IpmiResult ipmi_request(std::uint8_t netfn, std::uint8_t command, const std::vector<std::uint8_t>& data,
                        plat::LONG declared_size) {
  IpmiResult r;
  ComScope com;
  Ref<plat::IWbemServices> services;
  if (plat::FAILED(r.hr = connect(u"ROOT\\WMI", services))) return r;
  Ref<plat::IWbemClassObject> ipmi_class;
  if (plat::FAILED(r.hr = services->GetObject(Bstr(u"Microsoft_IPMI").b, 0, nullptr, ipmi_class.out(), nullptr)))
    return r;
  Ref<plat::IEnumWbemClassObject> instances;
  if (plat::FAILED(r.hr = services->CreateInstanceEnum(Bstr(u"microsoft_ipmi").b, 0, nullptr, instances.out())))
    return r;
  Ref<plat::IWbemClassObject> instance;
  plat::ULONG returned = 0;
  // The end of an enumeration is a success code other than WBEM_S_NO_ERROR, so FAILED would miss
  // an empty result and leave instance null.
  if ((r.hr = instances->Next(plat::WBEM_INFINITE, 1, instance.out(), &returned)) != plat::WBEM_S_NO_ERROR)
    return r;
  Variant path;
  if (plat::FAILED(r.hr = instance->Get(u"__RelPath", 0, &path.v, nullptr, nullptr))) return r;

  Ref<plat::IWbemClassObject> in_definition, in;
  if (plat::FAILED(r.hr = ipmi_class->GetMethod(u"RequestResponse", 0, in_definition.out(), nullptr))) return r;
  if (plat::FAILED(r.hr = in_definition->SpawnInstance(0, in.out()))) return r;
  Variant size, bytes;
  size.v.vt = plat::VT_I4;
  // Taken from the caller rather than from data.size(), so that a test can declare a size that
  // disagrees with the bytes.
  size.v.lVal = declared_size;
  bytes.v.vt = plat::VT_ARRAY | plat::VT_UI1;
  bytes.v.parray = plat::SafeArrayCreateVector(plat::VT_UI1, 0, static_cast<plat::ULONG>(data.size()));
  for (plat::LONG i = 0; i < static_cast<plat::LONG>(data.size()); ++i) {
    std::uint8_t b = data[i];
    plat::SafeArrayPutElement(bytes.v.parray, &i, &b);
  }
  // The whole list is built before the loop looks at it, so all six Puts run; the loop then
  // returns the first failure in list order.
  for (HRESULT hr : {put_byte(in.p, u"Command", command), put_byte(in.p, u"NetworkFunction", netfn),
                     put_byte(in.p, u"Lun", 0), put_byte(in.p, u"ResponderAddress", 0x20),
                     in->Put(u"RequestDataSize", 0, &size.v, 0), in->Put(u"RequestData", 0, &bytes.v, 0)})
    if (plat::FAILED(r.hr = hr)) return r;

  Ref<plat::IWbemClassObject> out;
  if (plat::FAILED(r.hr = services->ExecMethod(path.v.bstrVal, Bstr(u"RequestResponse").b, 0, nullptr,
                                               in.p, out.out(), nullptr)))
    return r;
  Variant code, length, response;
  out->Get(u"CompletionCode", 0, &code.v, nullptr, nullptr);
  out->Get(u"ResponseDataSize", 0, &length.v, nullptr, nullptr);
  out->Get(u"ResponseData", 0, &response.v, nullptr, nullptr);
  r.completion_code = code.v.bVal;
  r.response_size = length.v.lVal;
  void* raw = nullptr;
  plat::SafeArrayAccessData(response.v.parray, &raw);
  const auto* first = static_cast<const std::uint8_t*>(raw);
  // The bound counts the completion code too: a reply of 0xCC with data 01 02 gives three
  // elements.
  r.response.assign(first, first + response.v.parray->rgsabound[0].cElements);
  plat::SafeArrayUnaccessData(response.v.parray);
  return r;
}

IpmiResult ipmi_request(std::uint8_t netfn, std::uint8_t command, const std::vector<std::uint8_t>& data) {
  return ipmi_request(netfn, command, data, static_cast<plat::LONG>(data.size()));
}

TEST_F(Wmi, TheBmcAnswersAndRecordsIpmiRequests) {
  sim::Bmc& bmc = sim::Bmc::instance();
  // Each script gives network function, command, a data prefix and the reply. The prefix {0x0C}
  // matches the request 0C 00 01 below, while 0x0D does not match and gets the invalid-command
  // answer.
  bmc.script({0x30, 0x70, {0x0C}, {0xCC, {0x01, 0x02}, 0}});
  bmc.script({0x30, 0xD5, {}, {0, {}, plat::WBEM_E_PROVIDER_FAILURE}});

  // The machine file's Get Device ID answer.
  IpmiResult device_id = ipmi_request(0x06, 0x01, {});
  ASSERT_EQ(device_id.hr, plat::S_OK);
  EXPECT_EQ(device_id.completion_code, 0x00);
  // The size includes the completion code, so 12 means that byte and 11 of data.
  EXPECT_EQ(device_id.response_size, 12);
  EXPECT_EQ(device_id.response.front(), 0x00);
  EXPECT_EQ(device_id.response[1], 0x20);

  IpmiResult scripted = ipmi_request(0x30, 0x70, {0x0C, 0x00, 0x01});
  EXPECT_EQ(scripted.hr, plat::S_OK);
  EXPECT_EQ(scripted.completion_code, 0xCC);
  EXPECT_EQ(scripted.response, (std::vector<std::uint8_t>{0xCC, 0x01, 0x02}));

  IpmiResult unknown = ipmi_request(0x30, 0x70, {0x0D});
  EXPECT_EQ(unknown.completion_code, sim::kIpmiInvalidCommand);
  EXPECT_EQ(unknown.response_size, 1);

  // The provider failure is part of the BMC's scripted reply, so this request is still recorded,
  // as requests[3].
  EXPECT_EQ(ipmi_request(0x30, 0xD5, {0x01}).hr, plat::WBEM_E_PROVIDER_FAILURE);
  // One byte is sent with a declared size of 2, and the mismatch is refused.
  EXPECT_EQ(ipmi_request(0x30, 0x70, {0x0C}, 2).hr, plat::WBEM_E_INVALID_PARAMETER);

  const std::vector<sim::IpmiRequest> requests = bmc.requests();
  ASSERT_EQ(requests.size(), 4u);  // the malformed one never reached the BMC
  EXPECT_EQ(requests[0].network_function, 0x06);
  EXPECT_EQ(requests[0].command, 0x01);
  EXPECT_TRUE(requests[0].data.empty());
  EXPECT_EQ(requests[1].network_function, 0x30);
  EXPECT_EQ(requests[1].command, 0x70);
  EXPECT_EQ(requests[1].lun, 0x00);
  EXPECT_EQ(requests[1].responder_address, 0x20);
  EXPECT_EQ(requests[1].data, (std::vector<std::uint8_t>{0x0C, 0x00, 0x01}));
  EXPECT_EQ(requests[3].data, (std::vector<std::uint8_t>{0x01}));
}

TEST_F(Wmi, WithoutABmcTheIpmiProviderHasNoClass) {
  sim::Bmc::instance().set_present(false);
  // The failure comes from looking up Microsoft_IPMI, before a request can be built, so the BMC
  // has nothing to record.
  EXPECT_EQ(ipmi_request(0x06, 0x01, {}).hr, plat::WBEM_E_NOT_FOUND);
  EXPECT_TRUE(sim::Bmc::instance().requests().empty());
}

}  // namespace
