/*
 * The simulated registry is exercised from two sides: through the Win32-style calls in plat and
 * directly through the sim::Registry instance, so that what one side writes must be seen by the
 * other. The read_mode and write_mode helpers carry the HwSchMode value through the plat calls,
 * and the tests compare it with what the instance and the YAML file under root_ hold. Errors
 * planted with fail_call live in the shared instance, so the fixture clears them after each test.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sim/testing/fresh_root.h"
#include "platform/sim/services/registry.h"
#include "platform/win32_registry.h"

namespace {

constexpr const char* kGraphics = R"(SYSTEM\CurrentControlSet\Control\GraphicsDrivers)";

class Registry : public sim_test::FreshRoot {
 protected:
  void TearDown() override {
    // A planted error would outlive its test, because the instance is shared by the whole process.
    // Passing 0 removes it, also when a failed ASSERT leaves a test early.
    sim::Registry::instance().fail_call(sim::RegistryCall::CreateKey, 0);
    sim::Registry::instance().fail_call(sim::RegistryCall::SetValue, 0);
  }

  static plat::LSTATUS read_mode(plat::DWORD& mode) {
    // RegGetValueA takes the buffer's capacity in size and writes the byte count back, so it is
    // set anew for each read.
    plat::DWORD size = sizeof mode;
    return plat::RegGetValueA(plat::HKEY_LOCAL_MACHINE, kGraphics, "HwSchMode",
                              plat::RRF_RT_REG_DWORD | plat::RRF_NOEXPAND, nullptr, &mode, &size);
  }

  // The scheduling switch as the server makes it: open or create the key, set the value.
  static plat::LSTATUS write_mode(plat::DWORD mode) {
    plat::HKEY key = nullptr;
    plat::LSTATUS rc = plat::RegCreateKeyExA(plat::HKEY_LOCAL_MACHINE, kGraphics, 0, nullptr,
                                             plat::REG_OPTION_NON_VOLATILE, plat::KEY_SET_VALUE,
                                             nullptr, &key, nullptr);
    // No key was opened on this path, so there is nothing to close.
    if (rc != plat::ERROR_SUCCESS) return rc;
    rc = plat::RegSetValueExA(key, "HwSchMode", 0, plat::REG_DWORD,
                              reinterpret_cast<const plat::BYTE*>(&mode), sizeof mode);
    // Closed before rc is looked at, so a refused set does not leak the handle.
    plat::RegCloseKey(key);
    return rc;
  }
};

TEST_F(Registry, TheMachineFileGivesTheInitialSchedulingMode) {
  plat::DWORD mode = 0;
  ASSERT_EQ(read_mode(mode), plat::ERROR_SUCCESS);
  EXPECT_EQ(mode, 2u);
}

TEST_F(Registry, AWrittenValueIsKeptInTheMachinesFile) {
  // The mode starts as 2, so going to 1 first makes both this write and the later write of 2
  // visible. The data is raw little-endian bytes: {1, 0, 0, 0} reads back as the DWORD 1.
  ASSERT_EQ(sim::Registry::instance().set_value(kGraphics, "HwSchMode", {plat::REG_DWORD, {1, 0, 0, 0}}), 0);
  plat::DWORD mode = 0;
  ASSERT_EQ(read_mode(mode), plat::ERROR_SUCCESS);
  EXPECT_EQ(mode, 1u);
  ASSERT_EQ(write_mode(2), plat::ERROR_SUCCESS);
  ASSERT_EQ(read_mode(mode), plat::ERROR_SUCCESS);
  EXPECT_EQ(mode, 2u);

  std::ifstream file(root_ / "registry" / "HKEY_LOCAL_MACHINE.yaml");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("HwSchMode"), std::string::npos);
  // Key path and value name are in lower case here, although they were written in mixed case:
  // lookups must ignore case.
  const auto stored = sim::Registry::instance().value(R"(system\currentcontrolset\control\graphicsdrivers)", "hwschmode");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, plat::REG_DWORD);
  EXPECT_EQ(stored->data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

TEST_F(Registry, ReadsReportWhatIsMissingOrDoesNotFit) {
  ASSERT_EQ(sim::Registry::instance().set_value(kGraphics, "Name", {plat::REG_SZ, {'a', 'b', 0}}), 0);
  plat::DWORD value = 0, size = sizeof value, type = 0;
  // The lambda resets size because each call may overwrite it. type is captured by reference, so
  // it can be checked after the last read.
  const auto get = [&](const char* key, const char* name, plat::DWORD flags) {
    size = sizeof value;
    return plat::RegGetValueA(plat::HKEY_LOCAL_MACHINE, key, name, flags, &type, &value, &size);
  };
  EXPECT_EQ(get(kGraphics, "Missing", plat::RRF_RT_REG_DWORD), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(get(R"(SYSTEM\NoSuchKey)", "HwSchMode", plat::RRF_RT_REG_DWORD), plat::ERROR_FILE_NOT_FOUND);
  // Name exists but is a string, so the type filter must refuse it with its own error and not
  // report it as missing.
  EXPECT_EQ(get(kGraphics, "Name", plat::RRF_RT_REG_DWORD), plat::ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(get(kGraphics, "hwschmode", plat::RRF_RT_ANY), plat::ERROR_SUCCESS);
  EXPECT_EQ(type, plat::REG_DWORD);

  // "ab" with its terminator takes 3 bytes and the buffer has 2, so the call fails and text_size
  // comes back as the 3 bytes needed.
  char text[2];
  plat::DWORD text_size = sizeof text;
  EXPECT_EQ(plat::RegGetValueA(plat::HKEY_LOCAL_MACHINE, kGraphics, "Name", plat::RRF_RT_REG_SZ,
                               nullptr, text, &text_size),
            plat::ERROR_MORE_DATA);
  EXPECT_EQ(text_size, 3u);
}

TEST_F(Registry, WritesNeedTheRightAndCanBeMadeToFail) {
  plat::HKEY key = nullptr;
  plat::DWORD disposition = 0;
  // The key is opened with the query right alone. Creating it succeeds, but the set through this
  // handle is refused, since rights are checked against the handle.
  ASSERT_EQ(plat::RegCreateKeyExA(plat::HKEY_LOCAL_MACHINE, R"(SOFTWARE\Ostrevo)", 0, nullptr,
                                  plat::REG_OPTION_NON_VOLATILE, plat::KEY_QUERY_VALUE, nullptr,
                                  &key, &disposition),
            plat::ERROR_SUCCESS);
  EXPECT_EQ(disposition, plat::REG_CREATED_NEW_KEY);
  const plat::DWORD one = 1;
  EXPECT_EQ(plat::RegSetValueExA(key, "X", 0, plat::REG_DWORD, reinterpret_cast<const plat::BYTE*>(&one), 4),
            plat::ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::RegCloseKey(key), plat::ERROR_SUCCESS);
  // A closed handle must be recognised as such and not be closed twice.
  EXPECT_EQ(plat::RegCloseKey(key), plat::ERROR_INVALID_HANDLE);

  sim::Registry::instance().fail_call(sim::RegistryCall::SetValue, plat::ERROR_ACCESS_DENIED);
  EXPECT_EQ(write_mode(2), plat::ERROR_ACCESS_DENIED);
  // The SetValue error is still planted. write_mode now returns at its first check, before it
  // reaches RegSetValueExA.
  sim::Registry::instance().fail_call(sim::RegistryCall::CreateKey, plat::ERROR_ACCESS_DENIED);
  EXPECT_EQ(write_mode(2), plat::ERROR_ACCESS_DENIED);
}

}  // namespace
