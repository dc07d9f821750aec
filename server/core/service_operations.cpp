/*
 * Saves, then dismisses the caller's undo steps or runs them at once, before answering.
 */
#include "server/core/service_operations.h"

#include "server/core/operation_frame.h"

grpc::Status ServiceOperations::CommitOrUndo(RollbackList& undo, const OperationLog& log) {
  const bool saved = Commit();
  if (saved)
    undo.Dismiss();
  else
    undo.Run();
  return commit_answer(saved, log);
}
