// Named mutexes: one creator per machine, seen by other processes, gone with
// the creator, and never shared between two machine roots.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/sim/testing/fresh_root.h"
#include "platform/win32_mutex.h"

namespace {

using namespace plat;

// The prefix needs a real backslash, escaped here; a forward slash makes another name, as the
// first test checks.
constexpr const char16_t* kName = u"Global\\TestInstance";

class NamedMutexTest : public sim_test::FreshRoot {};

TEST_F(NamedMutexTest, SecondCreateFindsItUntilTheCreatorCloses) {
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Both a new and an existing mutex give a valid handle, so only the last error tells them apart.
  // It must be read before another call can change it.
  const HANDLE first = CreateMutexW(nullptr, FALSE, kName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  const HANDLE second = CreateMutexW(nullptr, FALSE, kName);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  const HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, kName);
  EXPECT_NE(opened, nullptr);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global/TestInstance"), nullptr);

  // The creator's handle goes last, so once it closes no handle is left and the name must be free
  // to create anew.
  CloseHandle(second);
  CloseHandle(opened);
  CloseHandle(first);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  const HANDLE again = CreateMutexW(nullptr, FALSE, kName);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(again);
}

TEST_F(NamedMutexTest, AnotherProcessHoldsItUntilItEnds) {
  // The child reports over ready once it has tried to create the mutex, then blocks on release,
  // which keeps it alive and holding the mutex while the parent checks.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool created = CreateMutexW(nullptr, FALSE, kName) && GetLastError() == ERROR_SUCCESS;
    char byte = created ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);  // the handle is never closed: ending the process releases it
  }
  char byte = 0;
  // Blocks until the child has created the mutex; without this wait the parent could create it
  // first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');

  const HANDLE mine = CreateMutexW(nullptr, FALSE, kName);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(mine);

  // Another machine root is another machine.
  const std::filesystem::path other = root_ / "other-machine";
  ::setenv("DRAVO_SIM_ROOT", other.c_str(), 1);
  // The child still holds the name under the first root, so success here shows that the root is
  // part of a mutex's identity.
  const HANDLE elsewhere = CreateMutexW(nullptr, FALSE, kName);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(elsewhere);
  ::setenv("DRAVO_SIM_ROOT", root_.c_str(), 1);

  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  int status = 0;
  // The exit must be complete before the name is looked up, since it is the exit that drops the
  // mutex.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
