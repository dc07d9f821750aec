// ROOT\CIMV2 of the machine: one instance of each system identity class, from
// the machine's WMI data (wmi_machine.h).
#include "platform/sim/services/wmi_machine.h"
#include "platform/sim/services/wmi_namespace.h"
#include "platform/sim/wide_text.h"

namespace sim {
namespace {

// Answers queries about the identity classes by asking the Wmi object on each call, so it holds no
// state of its own. Every property is a string, in the class definition as in the instance.
class IdentityNamespace final : public WmiNamespace {
 public:
  plat::HRESULT class_object(std::string_view class_name, WbemClassObject** object) const override {
    std::vector<std::string> names;
    // Fills names as well as telling whether the class exists; an unknown class leaves the
    // caller's object pointer untouched.
    if (!Wmi::instance().identity_class(class_name, names)) return plat::WBEM_E_NOT_FOUND;
    std::vector<WmiProperty> properties;
    for (std::string& n : names) properties.push_back({std::move(n), plat::CIM_STRING, {}});
    *object = WbemClassObject::make_class(std::string(class_name), std::move(properties));
    return plat::WBEM_S_NO_ERROR;
  }

  plat::HRESULT instances(std::string_view class_name,
                          std::vector<WbemClassObject*>& objects) const override {
    std::vector<WmiProperties> found;
    // Only a negative HRESULT is a failure; a positive status goes on to build the objects.
    if (const plat::HRESULT hr = Wmi::instance().identity_instances(class_name, found); hr < 0)
      return hr;
    for (const WmiProperties& instance : found) {
      std::vector<WmiProperty> properties;
      // The machine data is UTF-8 while WMI text is UTF-16, so each value is converted here.
      for (const auto& [name, text] : instance)
        properties.push_back({name, plat::CIM_STRING, WmiValue::of_text(to_utf16(text))});
      // Each identity class has a single instance.
      objects.push_back(WbemClassObject::make_instance(std::string(class_name),
                                                       std::string(class_name) + "=@",
                                                       std::move(properties)));
    }
    return plat::WBEM_S_NO_ERROR;
  }

  // These classes offer no methods, so each call is refused whatever the path, and no output
  // object is set.
  plat::HRESULT exec_method(std::string_view, std::string_view, const WbemClassObject*,
                            WbemClassObject**) const override {
    return plat::WBEM_E_INVALID_METHOD;
  }
};

}  // namespace

std::unique_ptr<WmiNamespace> make_identity_namespace() {
  return std::make_unique<IdentityNamespace>();
}

}  // namespace sim
