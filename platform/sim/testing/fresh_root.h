// Points the simulated machine at a fresh, empty root folder for each test.
// A test that passes leaves nothing: its root goes once the test has ended,
// after its fixture (and the servers and files the fixture holds) is gone. A
// test that fails keeps its root, and says where, to be read.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "platform/sim/testing/test_folder.h"

namespace sim_test {

class FreshRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // One folder under the tests' own, also for a parameterised test ("Cases/Suite" and "Test/0").
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    root_ = test_tmp_folder() / name;
    std::filesystem::remove_all(root_);
    make_test_folder(root_);
    ::setenv("DRAVO_SIM_ROOT", root_.c_str(), 1);
    // Fixed waits (a server's settle at start) cost the tests nothing.
    ::setenv("DRAVO_SIM_LONGEST_SLEEP_MS", "0", 1);
    RootCleaner::instance().root = root_;
  }

  std::filesystem::path root_;

 private:
  // Registered by the first test's SetUp; gtest calls OnTestEnd after it has
  // destroyed the test's fixture.
  class RootCleaner : public ::testing::EmptyTestEventListener {
   public:
    static RootCleaner& instance() {
      static RootCleaner* const cleaner = [] {
        auto* made = new RootCleaner;
        ::testing::UnitTest::GetInstance()->listeners().Append(made);  // gtest owns it
        return made;
      }();
      return *cleaner;
    }

    void OnTestEnd(const ::testing::TestInfo& test) override {
      if (root.empty()) return;
      if (test.result()->Failed()) {
        std::cout << "[  KEPT    ] " << root.string() << "\n";
      } else {
        remove_test_folder(root);
      }
      root.clear();
    }

    std::filesystem::path root;
  };
};

}  // namespace sim_test
