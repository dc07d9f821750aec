// Moving an NVMe controller between the operating system's inbox driver and
// the storage driver.
//
// The run-time switches (bind_nqn, unbind_nqn, unbind_controller_driver) hold
// the process-wide driver switch lock for their whole length, around a fixed
// sequence: disk performance counters off, Task Manager and the WMI
// performance adapter ended, the driver switch, counters on again. No other
// lock of the system is taken while it is held. The start-up sweep
// (unbind_unconfigured_controllers) runs before the management API is served
// and takes no lock.
#pragma once

#include <string>
#include <vector>

// Installs the compatible driver of choice on the controller's device when
// its owner differs from the wanted one: "Dravo NVMe Controller" to bind, the
// driver of "C:\Windows\INF\stornvme.inf" to unbind. 0 (done, or nothing to
// do), -2 (the device cannot be opened) or -22 (a SetupAPI step or the
// installation failed, or no compatible driver is the one of choice).
int set_nvme_driver(const std::u16string& controller_path, bool bind);

// Gives the controller with the NQN to the storage driver; 0 also when it is
// already bound. Else the lookup's or the switch's negative result.
// `controller_path`, when given, is set to the controller's path once it is
// found, under the inbox driver before the switch (whatever its outcome) or
// under the storage driver when already bound: the path stays the
// controller's across the switch, so the caller need not look it up again.
// `listed_path`, when not empty, is where a listing of the caller found the
// controller under the inbox driver; it is taken while the controller there
// reports the NQN, sparing a lookup that lists and identifies them all.
int bind_nqn(const std::string& nqn, std::string* controller_path = nullptr,
             const std::string& listed_path = {});
// Gives the storage driver's controller with the NQN back to the inbox driver.
int unbind_nqn(const std::string& nqn);
// Gives the controller at the path back to the inbox driver; `name` (the
// caller passes the NQN) only names it in the log.
int unbind_controller_driver(const std::string& name, const std::string& controller_path);

// Gives every controller the storage driver owns whose NQN is not among
// `configured` (drive identity texts) back to the inbox driver. 0, or the
// listing's negative result.
int unbind_unconfigured_controllers(const std::vector<std::string>& configured);
