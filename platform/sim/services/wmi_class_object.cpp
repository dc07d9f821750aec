/*
 * Holds the properties and methods of one simulated WMI object and serves them through the
 * IWbemClassObject calls. One type stands for both classes and instances, told apart by a flag.
 * For a method call the path runs from GetMethod, which yields a class object for the parameters,
 * to SpawnInstance on it, Put to fill the instance and value to read it back.
 */
#include "platform/sim/services/wmi_class_object.h"

#include "platform/sim/wide_text.h"

namespace sim {
namespace {

// The parameter class of a method's input or output.
constexpr const char* kParameters = "__PARAMETERS";

// Resets values to null but keeps names, types and order. Works on a by-value copy, so passing an
// lvalue leaves the source as it was.
std::vector<WmiProperty> without_values(std::vector<WmiProperty> properties) {
  for (WmiProperty& p : properties) p.value = WmiValue{};
  return properties;
}

}  // namespace

WbemClassObject::WbemClassObject(std::string class_name, bool is_class, std::string relative_path,
                                 std::vector<WmiProperty> properties, std::vector<WmiMethod> methods)
    : class_name_(std::move(class_name)),
      is_class_(is_class),
      relative_path_(std::move(relative_path)),
      properties_(std::move(properties)),
      methods_(std::move(methods)) {}

WbemClassObject* WbemClassObject::make_class(std::string class_name,
                                             std::vector<WmiProperty> properties,
                                             std::vector<WmiMethod> methods) {
  // Copied before class_name is moved from below. A class's relative path is just its name.
  std::string path = class_name;
  return new WbemClassObject(std::move(class_name), true, std::move(path),
                             without_values(std::move(properties)), std::move(methods));
}

WbemClassObject* WbemClassObject::make_instance(std::string class_name, std::string relative_path,
                                                std::vector<WmiProperty> properties) {
  return new WbemClassObject(std::move(class_name), false, std::move(relative_path),
                             std::move(properties), {});
}

// Ignores case and returns a pointer into properties_, which stays valid because the list does not
// grow or shrink after construction.
WmiProperty* WbemClassObject::property(std::string_view name) {
  for (WmiProperty& p : properties_)
    if (equal_ignoring_case(p.name, name)) return &p;
  return nullptr;
}

const WmiValue* WbemClassObject::value(std::string_view name) const {
  const WmiProperty* p = const_cast<WbemClassObject*>(this)->property(name);
  return p ? &p->value : nullptr;
}

void WbemClassObject::set(std::string_view name, WmiValue value) {
  if (WmiProperty* p = property(name)) p->value = std::move(value);
}

plat::HRESULT WbemClassObject::Get(plat::LPCWSTR name, plat::LONG /*flags*/, plat::VARIANT* value,
                                   plat::CIMTYPE* type, plat::LONG* flavor) {
  if (!name) return plat::WBEM_E_INVALID_PARAMETER;
  const std::string wanted = to_utf8(name);
  WmiProperty system{wanted, plat::CIM_STRING, {}};
  const WmiProperty* p = property(wanted);
  // The system names are tested after the lookup and replace its result, so a declared property
  // cannot shadow them. p then points at the local, which lives until the conversion below is
  // done.
  if (equal_ignoring_case(wanted, "__CLASS")) {
    system.value = WmiValue::of_text(to_utf16(class_name_));
    p = &system;
  } else if (equal_ignoring_case(wanted, "__RELPATH")) {
    system.value = WmiValue::of_text(to_utf16(relative_path_));
    p = &system;
  }
  if (!p) return plat::WBEM_E_NOT_FOUND;
  if (type) *type = p->type;
  if (flavor) *flavor = 0;
  // With a null value the call only tells whether the property exists and what type it has.
  return value ? to_variant(p->value, p->type, value) : plat::WBEM_S_NO_ERROR;
}

plat::HRESULT WbemClassObject::Put(plat::LPCWSTR name, plat::LONG /*flags*/, plat::VARIANT* value,
                                   plat::CIMTYPE /*type*/) {
  if (!name) return plat::WBEM_E_INVALID_PARAMETER;
  WmiProperty* p = property(to_utf8(name));
  if (!p) return plat::WBEM_E_NOT_FOUND;
  // The declared type governs the conversion; the caller's type argument is ignored.
  return from_variant(value, p->type, p->value);
}

plat::HRESULT WbemClassObject::SpawnInstance(plat::LONG /*flags*/, plat::IWbemClassObject** instance) {
  if (!instance) return plat::WBEM_E_INVALID_PARAMETER;
  if (!is_class_) return plat::WBEM_E_INVALID_OPERATION;
  *instance = make_instance(class_name_, {}, without_values(properties_));
  return plat::WBEM_S_NO_ERROR;
}

plat::HRESULT WbemClassObject::GetMethod(plat::LPCWSTR name, plat::LONG /*flags*/,
                                         plat::IWbemClassObject** in_signature,
                                         plat::IWbemClassObject** out_signature) {
  if (!name) return plat::WBEM_E_INVALID_PARAMETER;
  for (const WmiMethod& m : methods_) {
    if (!equal_ignoring_case(m.name, to_utf8(name))) continue;
    // Made anew for each call, as a class object, so that SpawnInstance accepts it. A null pointer
    // means that side is not wanted.
    if (in_signature) *in_signature = make_class(kParameters, m.in);
    if (out_signature) *out_signature = make_class(kParameters, m.out);
    return plat::WBEM_S_NO_ERROR;
  }
  return plat::WBEM_E_NOT_FOUND;
}

}  // namespace sim
