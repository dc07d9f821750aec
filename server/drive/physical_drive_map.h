// The service's drives by GUID; walked in key order.
#pragma once

#include <map>
#include <memory>
#include <string>

class DravoPhysicalDrive;

using PhysicalDriveMap = std::map<std::string, std::shared_ptr<DravoPhysicalDrive>>;
