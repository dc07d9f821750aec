// The system's text of a Win32 error number, for log lines.
#pragma once

#include <cstdint>
#include <string>

// The text without its line end; "error <n>" when the system has none.
std::string system_error_text(std::uint32_t error);
