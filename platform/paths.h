// Windows paths on this machine.
//
// The system names its files the Windows way ("C:\Program Files\Ostrevo\dravo.conf");
// host_path() says where such a file lives on the machine the program runs on.
// Texts the system prints keep the Windows spelling.
//
//   std::ofstream out(plat::host_path(R"(C:\Program Files\Ostrevo\dravo.conf)"));
#pragma once

#include <filesystem>
#include <string_view>

namespace plat {

// The machine path of a Windows path: a drive letter becomes a folder under the
// machine's root, "\" becomes "/". A path without a drive letter stays relative.
std::filesystem::path host_path(std::string_view windows_path);

}  // namespace plat
