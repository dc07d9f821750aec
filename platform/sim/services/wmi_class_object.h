// A WMI class object or instance of the machine: a class name, typed properties
// in order, and for class objects the methods with their parameter definitions.
// Used by one thread at a time, as COM objects of a caller are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/services/com_object.h"
#include "platform/sim/services/wmi_value.h"

namespace sim {

struct WmiProperty {
  std::string name;
  plat::CIMTYPE type;
  WmiValue value;
};

struct WmiMethod {
  std::string name;
  std::vector<WmiProperty> in;   // definitions: values null
  std::vector<WmiProperty> out;
};

class WbemClassObject final : public ComObject<plat::IWbemClassObject, plat::IID_IWbemClassObject> {
 public:
  // A class object; its instances (SpawnInstance) start with every property null.
  static WbemClassObject* make_class(std::string class_name, std::vector<WmiProperty> properties,
                                     std::vector<WmiMethod> methods = {});
  // An instance with its values; `relative_path` is its __RELPATH.
  static WbemClassObject* make_instance(std::string class_name, std::string relative_path,
                                        std::vector<WmiProperty> properties);

  plat::HRESULT Get(plat::LPCWSTR name, plat::LONG flags, plat::VARIANT* value, plat::CIMTYPE* type,
                    plat::LONG* flavor) override;
  plat::HRESULT Put(plat::LPCWSTR name, plat::LONG flags, plat::VARIANT* value,
                    plat::CIMTYPE type) override;
  plat::HRESULT SpawnInstance(plat::LONG flags, plat::IWbemClassObject** instance) override;
  plat::HRESULT GetMethod(plat::LPCWSTR name, plat::LONG flags, plat::IWbemClassObject** in_signature,
                          plat::IWbemClassObject** out_signature) override;

  const std::string& class_name() const { return class_name_; }
  // The property's value, or null for a property the object does not have.
  const WmiValue* value(std::string_view name) const;
  void set(std::string_view name, WmiValue value);

 private:
  WbemClassObject(std::string class_name, bool is_class, std::string relative_path,
                  std::vector<WmiProperty> properties, std::vector<WmiMethod> methods);
  WmiProperty* property(std::string_view name);

  std::string class_name_;
  bool is_class_;
  std::string relative_path_;
  std::vector<WmiProperty> properties_;
  std::vector<WmiMethod> methods_;
};

}  // namespace sim
