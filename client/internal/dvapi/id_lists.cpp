/*
 * Fetches lists of ids and device paths from the server, and filters ids against a list of
 * failures. The list functions share one path: each hands a lambda naming its RPC method to
 * CallOnNewConnection, which dials, runs it and returns the reply, whose repeated field is then
 * copied into strings. A failed dial or call yields an empty reply, so callers cannot tell a
 * failure from a server that has nothing to list. FilterFailedIds works on its arguments alone and
 * needs no connection.
 */
#include "client/internal/dvapi/id_lists.h"

#include <algorithm>

#include "client/internal/dvapi/connection.h"

namespace dravoctl::api {

namespace {

template <class Ids>
std::vector<std::string> AsTexts(const Ids& ids) {
  std::vector<std::string> texts;
  for (auto id : ids) texts.push_back(std::to_string(id));
  return texts;
}

// Calls one method on a new connection; the reply stays empty when anything fails.
template <class Reply, class Call>
Reply CallOnNewConnection(Call call) {
  Reply reply;
  const std::shared_ptr<DravoAPIClient> client = GetAPIClient();
  if (!client) return reply;
  auto context = CallContext(CallDeadline());
  // A failed call may have left something in the reply; clearing it keeps a partial list from
  // being taken for a full one.
  if (!call(*client, context.get(), &reply).ok()) reply.Clear();
  return reply;
}

}  // namespace

std::vector<std::uint32_t> FilterFailedIds(
    const std::vector<std::uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<dvapi::FailedIDStatus>& failed) {
  // Each id is looked up among the failures, so ids 1, 2, 3 with a failure for 2 give 1, 3.
  std::vector<std::uint32_t> kept;
  for (std::uint32_t id : ids)
    if (std::none_of(failed.begin(), failed.end(),
                     [id](const dvapi::FailedIDStatus& f) { return f.id() == id; }))
      kept.push_back(id);
  return kept;
}

std::vector<std::string> GetExistPDIDs() {
  const auto reply = CallOnNewConnection<dvapi::PhysicalDriveListIDReply>(
      [](DravoAPIClient& c, grpc::ClientContext* ctx, dvapi::PhysicalDriveListIDReply* r) {
        return c.PhysicalDriveListID(ctx, dvapi::PhysicalDriveListIDRequest(), r);
      });
  return AsTexts(reply.pd_ids());
}

std::vector<std::string> GetExistDGIDs() {
  const auto reply = CallOnNewConnection<dvapi::DriveGroupListIDReply>(
      [](DravoAPIClient& c, grpc::ClientContext* ctx, dvapi::DriveGroupListIDReply* r) {
        return c.DriveGroupListID(ctx, dvapi::DriveGroupListIDRequest(), r);
      });
  return AsTexts(reply.dg_ids());
}

std::vector<std::string> GetExistVDIDs(std::uint32_t dg_id) {
  dvapi::VirtualDriveListIDRequest request;
  request.set_dg_id(dg_id);
  const auto reply = CallOnNewConnection<dvapi::VirtualDriveListIDReply>(
      [&request](DravoAPIClient& c, grpc::ClientContext* ctx, dvapi::VirtualDriveListIDReply* r) {
        return c.VirtualDriveListID(ctx, request, r);
      });
  return AsTexts(reply.vd_ids());
}

std::vector<std::string> GetAvailableNVMes() {
  const auto reply = CallOnNewConnection<dvapi::NVMeDriveListPathReply>(
      [](DravoAPIClient& c, grpc::ClientContext* ctx, dvapi::NVMeDriveListPathReply* r) {
        return c.NVMeDriveListPath(ctx, dvapi::NVMeDriveListPathRequest(), r);
      });
  return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
}

}  // namespace dravoctl::api
