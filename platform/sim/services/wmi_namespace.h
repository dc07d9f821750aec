// A WMI namespace of the machine: its classes, their instances and methods,
// served to IWbemServices (wmi_services.cpp).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/sim/services/wmi_class_object.h"

namespace sim {

class WmiNamespace {
 public:
  virtual ~WmiNamespace() = default;
  // A new reference to the class object; WBEM_E_NOT_FOUND for an unknown class.
  virtual plat::HRESULT class_object(std::string_view class_name, WbemClassObject** object) const = 0;
  // New references to the class's instances; WBEM_E_INVALID_CLASS for an unknown class.
  virtual plat::HRESULT instances(std::string_view class_name,
                                  std::vector<WbemClassObject*>& objects) const = 0;
  virtual plat::HRESULT exec_method(std::string_view object_path, std::string_view method,
                                    const WbemClassObject* in, WbemClassObject** out) const = 0;
};

// ROOT\CIMV2: the system identity classes.
std::unique_ptr<WmiNamespace> make_identity_namespace();
// ROOT\WMI: the IPMI provider, answered by the BMC.
std::unique_ptr<WmiNamespace> make_ipmi_namespace();

}  // namespace sim
