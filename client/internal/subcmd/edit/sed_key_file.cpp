#include "client/internal/subcmd/edit/sed_key_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/pkg/common/arg_checks.h"

namespace dravoctl::subcmd {

MaybeError ReadSedKey(const std::string& file_name, dvapi::SedConfig& config) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return Error::Plain("open " + file_name + ": " + std::strerror(errno));
  std::ostringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    if (line.empty()) continue;
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos)
      return Error::Plain("Invalid format in file " + file_name + ", line " + std::to_string(number));
    const std::string guid = line.substr(0, comma);
    if (!common::IsValidGUID(guid))
      return Error::Plain("Invalid GUID in file " + file_name + ", line " + std::to_string(number));
    const std::string value = line.substr(comma + 1);
    if (value.empty())
      return Error::Plain("Empty key in file " + file_name + ", line " + std::to_string(number));
    dvapi::SedKey& key = (*config.mutable_key_map())[guid];
    (*key.mutable_range_key())[0] = value;
  }
  return std::nullopt;
}

}  // namespace dravoctl::subcmd
