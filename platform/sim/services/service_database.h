// The service control manager's database: one record per installed service, a
// file <root>/scm/<name>.yaml, shared by every process on the machine. Service
// names are compared without regard to case.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32_types.h"

namespace sim {

struct ServiceRecord {
  std::string name;  // as installed
  std::string display_name;
  plat::DWORD service_type = 0;
  plat::DWORD start_type = 0;
  plat::DWORD error_control = 0;
  std::string binary_path;  // image path as given: program, possibly quoted, then arguments
  std::string start_name;   // account; empty for the local system
  plat::DWORD preshutdown_timeout_ms = 180000;
};

// 0 and the record, or -ENOENT when the service is not installed.
int find_service(std::string_view name, ServiceRecord& record);
// 0, or -EEXIST when a service of that name is installed.
int add_service(const ServiceRecord& record);
// 0, or -ENOENT when the service is no longer installed.
int update_service(const ServiceRecord& record);
// 0, or -ENOENT.
int remove_service(std::string_view name);

}  // namespace sim
