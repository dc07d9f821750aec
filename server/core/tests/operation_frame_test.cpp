// The readiness check and the failure answer every management operation uses.
#include "server/core/operation_frame.h"

#include <string>

#include <gtest/gtest.h>

#include "server/core/tests/service_machine.h"

namespace {

using Access = DravoServiceTestAccess;

// Adds nothing to the base fixture; it gives these tests their own suite name, the service machine
// and the captured log.
class OperationFrame : public service_test::ServiceMachineTest {};

// Each case sets the flags directly, so the refusals are checked without a real start. The row
// order shows the precedence: with both switches pending the MCDM text wins, and either pending
// switch refuses even an initialised service.
TEST_F(OperationFrame, ReadinessRefusesInOrderWithEmptyDetailsAndNoLogLine) {
  struct Case {
    bool mcdm, hags, initialized;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {true, true, true, grpc::StatusCode::UNAVAILABLE,
       "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active "
       "service."},
      {false, true, true, grpc::StatusCode::UNAVAILABLE,
       "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot "
       "system to active service."},
      {false, false, false, grpc::StatusCode::UNAVAILABLE, "Service not activated"},
      {false, false, true, grpc::StatusCode::OK, ""},
  };
  DravoService& service = make_service();
  for (const Case& c : cases) {
    Access::set_pending(service, c.mcdm, c.hags);
    Access::set_initialized(service, c.initialized);
    // Counted anew for each case, so a line logged by the check itself would show up.
    const std::size_t lines = log_.lines().size();
    const grpc::Status status = service.CheckServiceReady();
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(status.error_details().empty());
    EXPECT_EQ(log_.lines().size(), lines);
  }
  // The last case leaves the service marked initialised though Initialize was never called, so the
  // flags are cleared before the fixture tears it down.
  Access::set_pending(service, false, false);
  Access::set_initialized(service, false);
}

// The status carries the bare detail, while the log line puts the level and the prefix before it.
TEST_F(OperationFrame, AFailureLogsPrefixAndDetailAndAnswersTheDetail) {
  struct Case {
    OperationLog log;
    std::string detail;
    const char* line;  // nullptr: not logged
  };
  // The first row names no level and expects an error line, which pins the default. The third has
  // an empty prefix, so its detail names the operation itself. With the level off nothing is
  // logged, yet the status is still returned.
  const Case cases[] = {
      {{"CreateDG: "}, "Invalid PD list", "error CreateDG: Invalid PD list"},
      {{"ListDG: ", spdlog::level::warn}, "DG3 not found", "warning ListDG: DG3 not found"},
      {{"", spdlog::level::err}, "DriveGroupEdit: invalid speed value: 9",
       "error DriveGroupEdit: invalid speed value: 9"},
      {{"DeleteDG: ", spdlog::level::off}, "DG1 is busy", nullptr},
  };
  for (const Case& c : cases) {
    const std::size_t lines = log_.lines().size();
    const grpc::Status status =
        operation_failure(c.log, grpc::StatusCode::INVALID_ARGUMENT, c.detail);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.detail);
    EXPECT_TRUE(status.error_details().empty());
    const std::vector<std::string> all = log_.lines();
    if (c.line) {
      // Stops the test here if the line is absent, since back() on an empty list is undefined.
      ASSERT_EQ(all.size(), lines + 1);
      EXPECT_EQ(all.back(), c.line);
    } else {
      EXPECT_EQ(all.size(), lines);
    }
  }
}

}  // namespace
