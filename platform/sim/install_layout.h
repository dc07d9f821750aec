// The product as its installer lays it out on the machine, below
// <root>/C/Program Files/Ostrevo: the folders conf, l10n and logs, the event
// catalogue as l10n/en-us.json, the LED configuration files as led_conf, and
// the programs as bin/<name>.exe, where the product's own paths name them
// (the client's server program, the image path `dravo_server install`
// registers when run from there). Tests, the demo (`dravo-sim install`) and
// the client share this one layout.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sim {

struct ProductFiles {
  std::filesystem::path catalogue;              // installed as l10n/en-us.json
  std::vector<std::filesystem::path> programs;  // installed as bin/<file name>.exe
};

// The product folder on this machine (C:\Program Files\Ostrevo).
std::filesystem::path product_dir();

// Creates the folders and puts the files over what is there: the catalogue is
// copied (tests write into it); a program is a hard link to the build's file,
// else a symbolic link, else a copy, so a machine folder does not hold a copy
// of every program. A program on the machine is replaced, never written into:
// writing would change the build's file. Returns 0, or -2 with the cause in
// `error` when a file is missing or cannot be installed.
int install_product(const ProductFiles& files, std::string* error);

// Copies a folder of LED configuration files whole as led_conf, over what is
// there. Returns 0, or -2 with the cause in `error`.
int install_led_conf(const std::filesystem::path& folder, std::string* error);

}  // namespace sim
