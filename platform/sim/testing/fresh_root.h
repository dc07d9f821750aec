// Points the simulated machine at a fresh, empty root folder for each test.
#pragma once

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace sim_test {

class FreshRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("DRAVO_TEST_TMP");
    const std::filesystem::path parent =
        base && *base ? std::filesystem::path(base)
                      : std::filesystem::temp_directory_path() / "dravo-sim-tests";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = parent / (std::string(test->test_suite_name()) + "." + test->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("DRAVO_SIM_ROOT", root_.c_str(), 1);
  }

  std::filesystem::path root_;
};

}  // namespace sim_test
