#include "server/core/operation_frame.h"
#include "proto/printable_text.h"

#include <utility>

std::string log_operation_failure(const OperationLog& log, std::string detail) {
  // The detail may quote a caller's words: a line end in them must not start a log line.
  if (log.level != spdlog::level::off)
    spdlog::log(log.level, "{}{}", log.prefix, dvapi::LoggedText(detail));
  return detail;
}

grpc::Status operation_failure(const OperationLog& log, grpc::StatusCode code, std::string detail) {
  return {code, log_operation_failure(log, std::move(detail))};
}

grpc::Status commit_answer(bool saved, const OperationLog& log) {
  if (saved) return grpc::Status::OK;
  return operation_failure(log, grpc::StatusCode::INTERNAL, kSaveFailedText);
}
