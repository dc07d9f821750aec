// The product as its installer lays it out on the machine, below
// <root>/C/Program Files/Ostrevo: the folders conf, l10n and logs, the event
// catalogue as l10n/en-us.json, the LED configuration files as led_conf, and
// the programs beside the folders. Tests, the
// demo (`dravo-sim install`) and the client share this one layout.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sim {

struct ProductFiles {
  std::filesystem::path catalogue;              // installed as l10n/en-us.json
  std::vector<std::filesystem::path> programs;  // installed under their own names
};

// The product folder on this machine (C:\Program Files\Ostrevo).
std::filesystem::path product_dir();

// Creates the folders and copies the files over what is there. Returns 0, or
// -2 with the cause in `error` when a file is missing or cannot be copied.
int install_product(const ProductFiles& files, std::string* error);

// Copies a folder of LED configuration files whole as led_conf, over what is
// there. Returns 0, or -2 with the cause in `error`.
int install_led_conf(const std::filesystem::path& folder, std::string* error);

}  // namespace sim
