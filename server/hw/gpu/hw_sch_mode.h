// The GPU hardware-accelerated scheduling setting (registry value HwSchMode).
#pragma once

// Makes sure the setting is 2. reboot_needed is true only when this call changed
// the stored value. Never fails the caller.
void set_hw_sch_mode(bool& reboot_needed);
