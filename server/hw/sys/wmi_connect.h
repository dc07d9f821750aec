// Connection to a WMI namespace.
#pragma once

#include "platform/win32_wmi.h"

// Connects to `wmi_namespace` and returns 0 with a locator and services whose
// proxy security is set, or -1. The caller has initialised COM on the thread;
// on failure everything obtained is released and COM is uninitialised.
int wmi_connect(plat::IWbemLocator*& locator, plat::IWbemServices*& services,
                const char16_t* wmi_namespace);
