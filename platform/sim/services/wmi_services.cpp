// The WMI locator, the services of a namespace, and the instance enumerator.
#include <sstream>

#include "platform/sim/services/com_object.h"
#include "platform/sim/wide_text.h"
#include "platform/sim/services/wmi_locator.h"
#include "platform/sim/services/wmi_machine.h"
#include "platform/sim/services/wmi_namespace.h"

namespace sim {
namespace {

// A forward-only cursor over instances. It takes over one reference per pointer given to it and
// passes that reference on when the object is fetched.
class WbemEnumerator final
    : public ComObject<plat::IEnumWbemClassObject, plat::IID_IEnumWbemClassObject> {
 public:
  explicit WbemEnumerator(std::vector<WbemClassObject*> objects) : objects_(std::move(objects)) {}

  plat::HRESULT Next(plat::LONG /*timeout*/, plat::ULONG count, plat::IWbemClassObject** objects,
                     plat::ULONG* returned) override {
    if (!objects || !returned) return plat::WBEM_E_INVALID_PARAMETER;
    *returned = 0;
    // With one object left and a count of 5, this stores one pointer, sets *returned to 1 and
    // yields WBEM_S_FALSE. With a count of 1 the same object yields WBEM_S_NO_ERROR, and the end
    // shows on the next call, which returns 0 objects and WBEM_S_FALSE.
    while (*returned < count && next_ < objects_.size()) {
      objects[(*returned)++] = objects_[next_];
      objects_[next_++] = nullptr;  // the reference now belongs to the caller
    }
    return *returned == count ? plat::WBEM_S_NO_ERROR : plat::WBEM_S_FALSE;
  }

 private:
  // Entries already fetched are null; the rest still carry the enumerator's reference and are
  // released here. The destructor is private so that outside code cannot delete the object past
  // its reference count.
  ~WbemEnumerator() override {
    for (WbemClassObject* o : objects_)
      if (o) o->Release();
  }

  std::vector<WbemClassObject*> objects_;
  std::size_t next_ = 0;
};

// The class a query of the form SELECT * FROM <class> names; empty for any other text.
std::string queried_class(std::string_view query) {
  // Splits on white space, so the star must stand alone: "SELECT* FROM Win32_BIOS" is refused. The
  // fifth word, rest, catches whatever follows the class, such as a WHERE clause, which is refused
  // too. A query that ends after FROM leaves class_name empty and so gives the same result.
  std::istringstream words{std::string(query)};
  std::string select, star, from, class_name, rest;
  words >> select >> star >> from >> class_name >> rest;
  if (!equal_ignoring_case(select, "SELECT") || star != "*" || !equal_ignoring_case(from, "FROM") ||
      !rest.empty())
    return {};
  return class_name;
}

// Turns COM calls into calls on the namespace it owns: it checks pointers, converts strings to
// UTF-8 and passes the references it receives on to the caller.
class WbemServices final : public ComObject<plat::IWbemServices, plat::IID_IWbemServices> {
 public:
  explicit WbemServices(std::unique_ptr<WmiNamespace> space) : space_(std::move(space)) {}

  plat::HRESULT GetObject(const plat::BSTR object_path, plat::LONG /*flags*/,
                          plat::IWbemContext* /*context*/, plat::IWbemClassObject** object,
                          plat::IWbemCallResult** /*call_result*/) override {
    if (!object_path || !object) return plat::WBEM_E_INVALID_PARAMETER;
    // A local of the concrete type is needed because a WbemClassObject** does not convert to an
    // IWbemClassObject**. It starts as null, so a lookup that sets nothing gives the caller a null
    // object.
    WbemClassObject* found = nullptr;
    const plat::HRESULT hr = space_->class_object(to_utf8(object_path), &found);
    *object = found;
    return hr;
  }

  plat::HRESULT ExecQuery(const plat::BSTR query_language, const plat::BSTR query,
                          plat::LONG /*flags*/, plat::IWbemContext* /*context*/,
                          plat::IEnumWbemClassObject** enumerator) override {
    if (!query_language || !query || !enumerator) return plat::WBEM_E_INVALID_PARAMETER;
    // The language is checked before the query text, so a wrong language is reported as such even
    // when the query is malformed as well.
    if (!equal_ignoring_case(to_utf8(query_language), "WQL")) return plat::WBEM_E_INVALID_QUERY_TYPE;
    const std::string class_name = queried_class(to_utf8(query));
    if (class_name.empty()) return plat::WBEM_E_INVALID_QUERY;
    return enumerate(class_name, enumerator);
  }

  plat::HRESULT CreateInstanceEnum(const plat::BSTR class_name, plat::LONG /*flags*/,
                                   plat::IWbemContext* /*context*/,
                                   plat::IEnumWbemClassObject** enumerator) override {
    if (!class_name || !enumerator) return plat::WBEM_E_INVALID_PARAMETER;
    return enumerate(to_utf8(class_name), enumerator);
  }

  plat::HRESULT ExecMethod(const plat::BSTR object_path, const plat::BSTR method_name,
                           plat::LONG /*flags*/, plat::IWbemContext* /*context*/,
                           plat::IWbemClassObject* in_params, plat::IWbemClassObject** out_params,
                           plat::IWbemCallResult** /*call_result*/) override {
    if (!object_path || !method_name) return plat::WBEM_E_INVALID_PARAMETER;
    WbemClassObject* out = nullptr;
    // The dynamic_cast yields null both for absent in_params and for an object of another
    // implementation, so the namespace sees these two cases alike.
    const plat::HRESULT hr =
        space_->exec_method(to_utf8(object_path), to_utf8(method_name),
                            dynamic_cast<const WbemClassObject*>(in_params), &out);
    // out_params is optional. When the caller passes none, the result's reference has no owner and
    // must be released here.
    if (out_params) *out_params = out;
    else if (out) out->Release();
    return hr;
  }

 private:
  // Shared by ExecQuery and CreateInstanceEnum. The instances are fetched now, so an unknown class
  // fails here and not at the first Next. A class without instances succeeds with an empty
  // enumerator.
  plat::HRESULT enumerate(const std::string& class_name, plat::IEnumWbemClassObject** enumerator) {
    *enumerator = nullptr;
    std::vector<WbemClassObject*> objects;
    // Negative codes are failures; success codes go on. The pointers are raw and this return
    // releases none, so a namespace that fails must leave objects empty.
    if (const plat::HRESULT hr = space_->instances(class_name, objects); hr < 0) return hr;
    *enumerator = new WbemEnumerator(std::move(objects));
    return plat::WBEM_S_NO_ERROR;
  }

  std::unique_ptr<WmiNamespace> space_;
};

class WbemLocator final : public ComObject<plat::IWbemLocator, plat::IID_IWbemLocator> {
 public:
  plat::HRESULT ConnectServer(const plat::BSTR network_resource, const plat::BSTR, const plat::BSTR,
                              const plat::BSTR, plat::LONG, const plat::BSTR, plat::IWbemContext*,
                              plat::IWbemServices** services) override {
    // The unnamed parameters, among them the account and password, have no effect on the result.
    if (!network_resource || !services) return plat::WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    // Tested before the path, so a set Connect fault is returned even for an unknown namespace.
    if (const plat::HRESULT hr = Wmi::instance().failure(WmiStep::Connect)) return hr;
    const std::string path = to_utf8(network_resource);
    std::unique_ptr<WmiNamespace> space;
    // The whole path is compared, ignoring case: "root\cimv2" matches, but a path with a leading
    // server part does not.
    if (equal_ignoring_case(path, R"(ROOT\CIMV2)")) space = make_identity_namespace();
    else if (equal_ignoring_case(path, R"(ROOT\WMI)")) space = make_ipmi_namespace();
    else return plat::WBEM_E_INVALID_NAMESPACE;
    *services = new WbemServices(std::move(space));
    return plat::WBEM_S_NO_ERROR;
  }
};

}  // namespace

plat::IWbemLocator* new_wbem_locator() { return new WbemLocator(); }

}  // namespace sim
