// The connection a run hook makes for its own calls.
#include "client/internal/dvapi/connection.h"

#include <gtest/gtest.h>

#include "client/internal/dvutils/presence_check.h"

namespace dravoctl::dvutils {
namespace {

TEST(Connection, PortsAndAFailedDialOfARunHook) {
  EXPECT_TRUE(api::SetPort(0));
  EXPECT_TRUE(api::SetPort(65536));
  EXPECT_EQ(api::ServerAddress(), "");  // nothing accepted yet
  ASSERT_FALSE(api::SetPort(65535));
  EXPECT_EQ(api::ServerAddress(), "127.0.0.1:65535");

  cli::Command root("dravoctl");
  cli::Command& verb = root.AddCommand(std::make_unique<cli::Command>("create"));
  cli::Command& noun = verb.AddCommand(std::make_unique<cli::Command>("virtual_drive"));
  testing::internal::CaptureStderr();
  const auto client = ConnectForRun(noun);  // nothing listens: the dial gives up after 3 s
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Create virtual drive failed: Failed to connect to DRAVO service\n");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error->code(), 14u);
}

}  // namespace
}  // namespace dravoctl::dvutils
