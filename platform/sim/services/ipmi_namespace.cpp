// ROOT\WMI of the machine: the IPMI provider's class Microsoft_IPMI with one
// instance, whose method RequestResponse carries a raw request to the BMC.
#include "platform/sim/services/bmc.h"
#include "platform/sim/wide_text.h"
#include "platform/sim/services/wmi_namespace.h"

namespace sim {
namespace {

constexpr const char* kIpmiClass = "Microsoft_IPMI";
constexpr const char* kRequestResponse = "RequestResponse";
constexpr const char* kInstanceName = R"(ROOT\SYSTEM\0001_0)";
// The same instance name as above in object path form, where each backslash inside the quotes is
// doubled. The raw string keeps both, so ROOT\SYSTEM appears here as ROOT\\SYSTEM. The two
// constants must change together.
constexpr const char* kInstancePath = R"(Microsoft_IPMI.InstanceName="ROOT\\SYSTEM\\0001_0")";
constexpr plat::CIMTYPE kByteArray = plat::CIM_UINT8 | plat::CIM_FLAG_ARRAY;

// The one description of the method's parameters: class_object publishes all of it, and
// exec_method builds its result object from the output list. The names must match those used in
// read_request and in the set calls below.
WmiMethod request_response() {
  return {kRequestResponse,
          {{"Command", plat::CIM_UINT8, {}},
           {"Lun", plat::CIM_UINT8, {}},
           {"NetworkFunction", plat::CIM_UINT8, {}},
           {"RequestData", kByteArray, {}},
           {"RequestDataSize", plat::CIM_UINT32, {}},
           {"ResponderAddress", plat::CIM_UINT8, {}}},
          {{"CompletionCode", plat::CIM_UINT8, {}},
           {"ResponseData", kByteArray, {}},
           {"ResponseDataSize", plat::CIM_UINT32, {}}}};
}

// The request the input parameters describe; false when one is missing or the
// data holds fewer bytes than its size says.
bool read_request(const WbemClassObject& in, IpmiRequest& request) {
  const WmiValue* command = in.value("Command");
  const WmiValue* lun = in.value("Lun");
  const WmiValue* netfn = in.value("NetworkFunction");
  const WmiValue* responder = in.value("ResponderAddress");
  const WmiValue* size = in.value("RequestDataSize");
  const WmiValue* data = in.value("RequestData");
  // RequestData is left out of this test because a request with a size of 0 may come without it.
  for (const WmiValue* v : {command, lun, netfn, responder, size})
    if (!v || v->null) return false;
  // A negative size turns into a huge unsigned count, which the comparison with the available
  // bytes then refuses.
  const auto count = static_cast<std::size_t>(size->number);
  const std::size_t available = data && !data->null ? data->bytes.size() : 0;
  // Size 3 with 2 bytes fails. Size 2 with 5 bytes passes, and only the first 2 are sent.
  if (count > available) return false;
  request.command = static_cast<std::uint8_t>(command->number);
  request.lun = static_cast<std::uint8_t>(lun->number);
  request.network_function = static_cast<std::uint8_t>(netfn->number);
  request.responder_address = static_cast<std::uint8_t>(responder->number);
  if (count > 0)  // then data holds at least count bytes
    request.data.assign(data->bytes.begin(), data->bytes.begin() + static_cast<std::ptrdiff_t>(count));
  return true;
}

// The class exists only while the machine has a BMC. Presence is asked anew on each call, so
// nothing about it is remembered here.
class IpmiNamespace final : public WmiNamespace {
 public:
  plat::HRESULT class_object(std::string_view class_name, WbemClassObject** object) const override {
    if (!is_ipmi_class(class_name)) return plat::WBEM_E_NOT_FOUND;
    *object = WbemClassObject::make_class(kIpmiClass, {{"InstanceName", plat::CIM_STRING, {}}},
                                          {request_response()});
    return plat::WBEM_S_NO_ERROR;
  }

  plat::HRESULT instances(std::string_view class_name,
                          std::vector<WbemClassObject*>& objects) const override {
    // An unknown class gets a different error here than from class_object, which reports
    // WBEM_E_NOT_FOUND.
    if (!is_ipmi_class(class_name)) return plat::WBEM_E_INVALID_CLASS;
    objects.push_back(WbemClassObject::make_instance(
        kIpmiClass, kInstancePath,
        {{"InstanceName", plat::CIM_STRING, WmiValue::of_text(to_utf16(kInstanceName))}}));
    return plat::WBEM_S_NO_ERROR;
  }

  plat::HRESULT exec_method(std::string_view object_path, std::string_view method,
                            const WbemClassObject* in, WbemClassObject** out) const override {
    // The path is compared as a whole, ignoring case, so another way of writing the same instance
    // path is not found.
    if (!Bmc::instance().present() || !equal_ignoring_case(object_path, kInstancePath))
      return plat::WBEM_E_NOT_FOUND;
    if (!equal_ignoring_case(method, kRequestResponse)) return plat::WBEM_E_INVALID_METHOD;
    IpmiRequest request;
    // Checked after path and method, so a wrong method name is reported even when the parameters
    // are bad too.
    if (!in || !read_request(*in, request)) return plat::WBEM_E_INVALID_PARAMETER;
    const IpmiResponse response = Bmc::instance().answer(std::move(request));
    // A provider error means the call itself failed, so no output object is made. A completion
    // code from the BMC, even one that reports an error, still counts as a successful call.
    if (response.provider_error) return response.provider_error;
    // The response data begins with the completion code.
    std::vector<std::uint8_t> data{response.completion_code};
    // Completion code 0 with data 20 01 gives ResponseData 00 20 01 and a ResponseDataSize of 3.
    data.insert(data.end(), response.data.begin(), response.data.end());
    WbemClassObject* result = WbemClassObject::make_instance("__PARAMETERS", {}, request_response().out);
    result->set("CompletionCode", WmiValue::of_number(response.completion_code));
    // The size has to be taken before the next line moves the bytes away.
    result->set("ResponseDataSize", WmiValue::of_number(static_cast<std::int64_t>(data.size())));
    result->set("ResponseData", WmiValue::of_bytes(std::move(data)));
    *out = result;
    return plat::WBEM_S_NO_ERROR;
  }

 private:
  static bool is_ipmi_class(std::string_view class_name) {
    return Bmc::instance().present() && equal_ignoring_case(class_name, kIpmiClass);
  }
};

}  // namespace

std::unique_ptr<WmiNamespace> make_ipmi_namespace() { return std::make_unique<IpmiNamespace>(); }

}  // namespace sim
