/*
 * Picks the LED configuration file for this machine. select_led_config reads the manufacturer and
 * product name, has lookup_led_vendor turn the manufacturer into a vendor folder through a YAML
 * list, then either takes that folder's default.yaml or walks its entries for a name contained in
 * the product name. A file entry is the answer itself; a directory entry passes the choice to
 * match_led_index, which tests index entries with entry_matches until one fits. These lookups
 * return 0 or a negative number and write out only on success.
 */
#include "server/led/led_conf_select.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <vector>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "platform/win32_files.h"
#include "server/hw/pci/pci_device.h"
#include "server/hw/sys/file_utils.h"
#include "server/hw/sys/install_paths.h"
#include "server/hw/sys/system_utils.h"
#include "server/led/led_config_file.h"
#include "server/led/system_identity.h"

namespace {

// True for files and folders alike; false also when the attributes cannot be read for some other
// reason.
bool path_exists(const std::string& path) {
  return plat::GetFileAttributesA(path.c_str()) != plat::INVALID_FILE_ATTRIBUTES;
}

YAML::Node load_yaml_file(const std::string& path) {
  std::string text;
  const int rc = read_whole_file(path, text, false, kMaxLedConfBytes);
  // Thrown so that a read failure reaches the same catch blocks as a YAML error.
  if (rc < 0) throw std::runtime_error("cannot read the file (error " + std::to_string(-rc) + ")");
  return YAML::Load(text);
}

// The folder's entries other than "." and "..", in listing order; a negative
// error number when the listing cannot be started.
int list_folder(const std::string& folder, std::vector<std::string>& names) {
  plat::WIN32_FIND_DATAA entry;
  const plat::HANDLE find = plat::FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (find == plat::INVALID_HANDLE_VALUE) {
    // Taken before the log call, which could change it. The result is a negated Windows error
    // number: a missing path, error 3, gives -3.
    const plat::DWORD error = plat::GetLastError();
    spdlog::warn("Failed to open {}: {}", folder, error);
    return -static_cast<int>(error);
  }
  do {
    if (std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0)
      names.emplace_back(entry.cFileName);
  } while (plat::FindNextFileA(find, &entry));
  plat::FindClose(find);
  return 0;
}

// The folder, without the trailing separator of get_led_conf_dir.
std::string led_conf_folder() {
  std::string folder = get_led_conf_dir();
  // Callers add their own separator when they build paths.
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return folder;
}

// Whether every attribute of one index entry matches this system; -22 when an
// attribute cannot be read.
int entry_matches(const DravoHandlePtr& driver, const YAML::Node& attributes, bool& matched) {
  matched = true;
  if (const YAML::Node sysinfo = attributes["sysinfo"]) {
    for (const auto& check : sysinfo) {
      const std::string name = check.first.as<std::string>();
      const std::regex expression(check.second.as<std::string>(), std::regex::ECMAScript);
      std::string value;
      if (get_sysinfo(value, name) < 0) {
        spdlog::warn("Failed to get sysinfo attr {}, {}", name, std::strerror(errno));
        return -EINVAL;
      }
      // The whole value has to fit the expression: "X10" does not match "X100", but "X10.*" does.
      if (!std::regex_match(value, expression)) {
        matched = false;
        // Leaves only this loop; the checks below still run but cannot turn false back to true.
        break;
      }
    }
  }
  if (const YAML::Node sku = attributes["cpu_sku"]) {
    std::string die;
    get_cpu_die_type(driver, die);
    matched = matched && sku.as<std::string>() == die;
  }
  if (const YAML::Node gen = attributes["cpu_gen"]) {
    const std::regex expression(gen.as<std::string>(), std::regex::ECMAScript);
    matched = matched && std::regex_match(get_cpu_brand_string(), expression);
  }
  return 0;
}

}  // namespace

int lookup_led_vendor(std::string& out, const std::string& manufacturer) {
  const std::string folder = led_conf_folder();
  if (!path_exists(folder)) {
    spdlog::info("Missing vendor list in {}", get_led_conf_dir());
    return -ENOENT;
  }
  const std::string path = get_led_vendor_yaml_path();
  std::map<std::string, std::vector<std::string>> vendors;
  try {
    const YAML::Node doc = load_yaml_file(path);
    // Converted inside the try because a value of the wrong shape throws as well.
    if (doc["vendors"]) vendors = doc["vendors"].as<std::map<std::string, std::vector<std::string>>>();
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -EIO;
  }
  // The map is sorted by folder name, so a manufacturer listed under two folders gets the one that
  // sorts first.
  for (const auto& [vendor_folder, texts] : vendors)
    for (const std::string& text : texts)
      if (text == manufacturer) {
        out = vendor_folder;
        return 0;
      }
  spdlog::info("Not a LED supported vendor \"{}\"", manufacturer);
  return -ENOENT;
}

int match_led_index(const DravoHandlePtr& driver, std::string& out, const std::string& folder) {
  const std::string path = folder + "\\index.yaml";
  if (!path_exists(path)) {
    spdlog::warn("Missing index.yaml in {}", folder);
    return -ENOENT;
  }
  try {
    const YAML::Node doc = load_yaml_file(path);
    const YAML::Node index = doc["index"];
    if (!index) {
      spdlog::warn("Invalid index.yaml header format in {}", folder);
      return -EINVAL;
    }
    if (!index.IsMap()) {
      spdlog::warn("Invalid index.yaml index format in {}", folder);
      return -EINVAL;
    }
    for (const auto& entry : index) {
      // Entries are checked as they are reached, so a malformed one behind a match goes unnoticed.
      // An entry without attributes is refused, since entry_matches would accept it for every
      // system.
      if (!entry.second.IsMap() || entry.second.size() == 0) {
        spdlog::warn("Invalid index.yaml attribute format in {}", folder);
        return -EINVAL;
      }
      bool matched = false;
      if (const int rc = entry_matches(driver, entry.second, matched); rc < 0) return rc;
      if (matched) {
        // The entry's key names the file: "a1" gives a1.yaml in the same folder. Whether it exists
        // is not checked here.
        out = folder + "\\" + entry.first.as<std::string>() + ".yaml";
        return 0;
      }
    }
  } catch (const std::exception& e) {  // YAML errors and malformed expressions
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -EIO;
  }
  spdlog::warn("No matched LED config in {}", folder);
  return -ENOENT;
}

int select_led_config(const DravoHandlePtr& driver, std::string& out, bool default_mode) {
  std::string manufacturer, product;
  if (get_sysinfo(manufacturer, "sys_vendor") < 0 || get_sysinfo(product, "product_name") < 0)
    return -EPERM;
  std::string vendor;
  if (const int rc = lookup_led_vendor(vendor, manufacturer); rc < 0) return rc;

  const std::string conf_folder = led_conf_folder();
  std::vector<std::string> names;
  if (const int rc = list_folder(conf_folder, names); rc < 0) return rc;
  bool found = false;
  // The comparison is case-sensitive, unlike Windows paths: vendor "Abc" is not found when the
  // folder is "abc".
  for (const std::string& name : names) found = found || name == vendor;
  if (!found) return -ENOENT;
  const std::string vendor_folder = conf_folder + "\\" + vendor;

  if (default_mode) {
    const std::string path = vendor_folder + "\\default.yaml";
    if (!path_exists(path)) return -ENOENT;
    out = path;
    return 0;
  }

  // list_folder appends, so the names from the first listing have to go.
  names.clear();
  if (const int rc = list_folder(vendor_folder, names); rc < 0) return rc;
  for (const std::string& name : names) {
    const std::string path = vendor_folder + "\\" + name;
    const plat::DWORD attributes = plat::GetFileAttributesA(path.c_str());
    if (attributes == plat::INVALID_FILE_ATTRIBUTES) {
      spdlog::warn("Failed to stat {}: error {}", path, plat::GetLastError());
      continue;
    }
    if (attributes & plat::FILE_ATTRIBUTE_DIRECTORY) {
      // A folder "X10" fits the product "X100 Server"; the first fitting entry in listing order
      // decides.
      if (product.find(name) == std::string::npos) continue;
      return match_led_index(driver, out, path);  // its answer ends the search either way
    }
    const std::size_t yaml = name.find(".yaml");
    // The name up to ".yaml" must occur in the product name: X100.yaml fits "X100 Server".
    if (name.size() > 4 && yaml != std::string::npos &&
        product.find(name.substr(0, yaml)) != std::string::npos) {
      out = path;
      return 0;
    }
  }
  return -ENOENT;
}
