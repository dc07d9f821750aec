// How a management operation of DravoService answers a failure.
//
// The frame itself is two lines at the top of each operation: gated
// operations take the service lock, then run the readiness check, and a
// refusal returns at once (the lock's scope releases it). The replacement runs
// the check before it takes the lock; the drive deletion and creation it calls
// run the check again under the lock it holds. Lock-only operations skip the
// check:
//
//   constexpr OperationLog kDeleteDgLog{"DeleteDG: "};
//   ServiceLock lock(service_mutex_);
//   if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
//   ...
//   if (!dg) return operation_failure(kDeleteDgLog, grpc::StatusCode::NOT_FOUND,
//                                     "DG" + std::to_string(id) + " not found");
//
// A failure logs its prefix followed by the detail at the operation's level
// and answers with the detail alone, details empty. A quoted text that itself
// begins with the prefix goes whole, under a log with an empty prefix; a
// failure that is not logged uses level off. Per-item failures
// (FailedIDStatus) take the text log_operation_failure returns.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>
#include <spdlog/spdlog.h>

// Where an operation logs its failures.
struct OperationLog {
  std::string_view prefix;  // "CreateDG: ", or empty
  spdlog::level::level_enum level = spdlog::level::err;
};

// Logs prefix + detail at the level (nothing with level off); returns the detail.
std::string log_operation_failure(const OperationLog& log, std::string detail);

// The failure status: the code and the detail as its message, details empty.
grpc::Status operation_failure(const OperationLog& log, grpc::StatusCode code, std::string detail);

// Answered when an operation's commit could not write dravo.conf.
inline constexpr const char* kSaveFailedText = "Failed to save configuration";

// The answer after an operation's commit: OK when it was saved, else 13
// (INTERNAL) kSaveFailedText, logged like any failure.
grpc::Status commit_answer(bool saved, const OperationLog& log);
