// A test's look at a file the program wrote: its whole content, empty when it is missing.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace dravoctl::testing {

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace dravoctl::testing
