// Where tests make their folders, and how a passing test takes its folder away
// with the folders above it that it leaves empty, up to the tests' own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace sim_test {

// $DRAVO_TEST_TMP (ctest sets it per build folder), else one under the system's.
inline std::filesystem::path test_tmp_folder() {
  const char* base = std::getenv("DRAVO_TEST_TMP");
  return base && *base ? std::filesystem::path(base)
                       : std::filesystem::temp_directory_path() / "dravo-sim-tests";
}

// Tests that run side by side remove the parents they emptied: one may go
// between the making of a parent and of its child, so the making is retried.
inline void make_test_folder(const std::filesystem::path& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error) return;
  }
  std::filesystem::create_directories(folder);  // throws, saying why
}

// Removes `folder`, then each parent up to and with test_tmp_folder() until one
// still holds another test's folder.
inline void remove_test_folder(const std::filesystem::path& folder) {
  const std::string top = test_tmp_folder().string();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  for (std::filesystem::path parent = folder.parent_path();
       parent.string().starts_with(top) && std::filesystem::remove(parent, ignored);
       parent = parent.parent_path()) {
  }
}

}  // namespace sim_test
