// The machine's answers to WMI: the system identity of ROOT\CIMV2 and the
// fault knobs of the COM and WMI steps. Built from the machine file's `system:`
// section at first use:
//
//   system:
//     manufacturer: ...      # Win32_ComputerSystem.Manufacturer
//     model: ...             # Win32_ComputerSystem.Model
//     product: ...           # Win32_ComputerSystemProduct.Name
//     product_version: ...   # Win32_ComputerSystemProduct.Version
//     bios_version: ...      # Win32_BIOS.SMBIOSBIOSVersion
//     wmi_properties:        # further properties, by class
//       Win32_ComputerSystem: {SystemFamily: ...}
//     wmi_faults:            # by class: no_instance, or the HRESULT its query fails with
//       Win32_BIOS: no_instance
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/services/call_errors.h"
#include "platform/win32_com.h"

namespace sim {

// Steps of a WMI connection that a test can make fail.
enum class WmiStep { Initialize, Security, CreateLocator, Connect, ProxyBlanket };

struct WmiClassFault {
  bool no_instance = false;       // the class has no instance: queries return nothing
  plat::HRESULT query_error = 0;  // queries of the class fail with it
};

// Properties of one instance, in order: name and text value.
using WmiProperties = std::vector<std::pair<std::string, std::string>>;

class Wmi {
 public:
  static Wmi& instance();

  // Makes the step fail with `hr` until cleared with S_OK.
  void fail(WmiStep step, plat::HRESULT hr);
  plat::HRESULT failure(WmiStep step) const;

  void set_property(std::string_view class_name, std::string_view property, std::string value);
  void set_class_fault(std::string_view class_name, WmiClassFault fault);
  // Back to the machine file's identity, without step faults.
  void reset();

  // The identity class's instances (none or one). WBEM_E_INVALID_CLASS for a
  // class that is not one of the identity classes, or the class's query fault.
  plat::HRESULT identity_instances(std::string_view class_name,
                                   std::vector<WmiProperties>& instances) const;
  // The names of the identity class's properties; false for an unknown class.
  bool identity_class(std::string_view class_name, std::vector<std::string>& properties) const;

 private:
  struct IdentityClass {
    std::string name;
    WmiProperties properties;
    WmiClassFault fault;
  };

  Wmi();
  void load_machine_file() DRAVO_REQUIRES(mutex_);
  IdentityClass* find(std::string_view class_name) DRAVO_REQUIRES(mutex_);
  const IdentityClass* find(std::string_view class_name) const DRAVO_REQUIRES(mutex_);

  mutable AnnotatedMutex mutex_;
  std::vector<IdentityClass> classes_ DRAVO_GUARDED_BY(mutex_);
  CallErrors<WmiStep, 5, plat::HRESULT> failures_;
};

}  // namespace sim
