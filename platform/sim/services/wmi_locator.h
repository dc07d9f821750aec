// The WMI locator that CoCreateInstance makes for CLSID_WbemLocator.
#pragma once

#include "platform/win32_wmi.h"

namespace sim {

// A new locator with one reference.
plat::IWbemLocator* new_wbem_locator();

}  // namespace sim
