// Operating-system facts the GPU set-up asks for.
#pragma once

// True when the system's build number is 26100 or higher, read from the version
// resource of kernel32.dll.
bool os_supports_mcdm();
