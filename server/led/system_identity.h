// The system's identity as WMI reports it (ROOT\CIMV2): manufacturer, model
// and further attributes, read afresh by every call. Each query initialises
// and uninitialises COM on the calling thread. Thread-safe.
//
//   std::string vendor;
//   if (get_sysinfo(vendor, "sys_vendor") == 0) ...
#pragma once

#include <string>

// Attributes: "sys_vendor" (Win32_ComputerSystem.Manufacturer), "product_name"
// (.Model), "product_version" (Win32_ComputerSystemProduct.Version),
// "bios_version" (Win32_BIOS.SMBIOSBIOSVersion), any other name that
// property of Win32_ComputerSystem. 0, or -1 after logging.
int get_sysinfo(std::string& out, const std::string& name);

// The last instance's property as UTF-8 text; `out` unchanged when the class
// has no instance. 0, or -1 after logging.
int wmi_query_property(const char16_t* wmi_namespace, const std::string& property,
                       const std::string& class_name, std::string& out);
