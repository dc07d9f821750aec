// Installing and removing the service "DravoServer" in the service control
// manager's database (the "install" and "uninstall" verbs).
//
//   if (InstallService() < 0) return 1;   // the failure is logged
#pragma once

// Registers the service: own process, demand start, normal error control, the
// local system account, this program's own path in quotes as image path.
// Logs the outcome; 0, or -EIO after logging the failed call and its Win32 error.
int InstallService();

// Deletes the service (a running one is not stopped first) and prints the
// outcome on standard output. 0, or -EIO after printing the failed call.
int UninstallService();
