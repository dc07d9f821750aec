// DravoService::CreateVD and DravoService::DeleteVD: virtual drives carved
// from the free space at the end of a drive group, and removed again from the
// last one down. Neither kicks the GPU thread: a VD lives inside its group's
// block range and does not change the group's GPU record.
#include <cstdint>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "server/core/dravo_service.h"
#include "server/core/operation_frame.h"
#include "server/core/stripe_cache_key.h"
#include "server/core/vd_changes.h"
#include "server/store/event_db.h"

namespace {

constexpr OperationLog kCreateVdLog{"CreateVD: "};
constexpr OperationLog kDeleteVdLog{"DeleteVD: ", spdlog::level::warn};
// For the INTERNAL answers of CreateVD that carry no message: with the level off, nothing is
// logged for them here.
constexpr OperationLog kNotLogged{"", spdlog::level::off};


constexpr std::size_t kMaxVdsPerDg = 8;
// Converts block counts to bytes for the wrap check and for the free size in the refusal text.
constexpr std::uint64_t kBlockBytes = 4096;

// The new VD's block count, or the refusal.
grpc::Status vd_block_count(DravoDriveGroup& dg, const dvapi::VirtualDriveCreateRequest& request,
                            std::uint64_t& blocks) {
  const std::string name = "DG" + std::to_string(dg.dg_id());
  const std::string no_space = name + ": No enough size, free = 0";
  // Takes whatever the group has left and ignores request.size(); a full group is refused, so no
  // VD of zero blocks comes out of this branch.
  if (request.all_size()) {
    blocks = dg.free_blocks();
    if (blocks == 0)
      return operation_failure(kCreateVdLog, grpc::StatusCode::RESOURCE_EXHAUSTED, no_space);
    return grpc::Status::OK;
  }
  if (request.size() == 0)
    return operation_failure(kCreateVdLog, grpc::StatusCode::RESOURCE_EXHAUSTED, no_space);
  // The request is in bytes, the result in blocks. Rounding up never yields fewer bytes than
  // asked: 5000 bytes need at least 2 blocks, or 8192 bytes. A product below the request therefore
  // shows a wrap.
  blocks = dg.align_vd_blocks(request.size());
  // A size within a row of 2^64 wraps when rounded up and would come back tiny.
  const bool wrapped = blocks * kBlockBytes < request.size();
  // The wrap has to be tested as well, since a wrapped, tiny count would pass the comparison with
  // the free blocks.
  if (wrapped || blocks > dg.free_blocks())
    return operation_failure(kCreateVdLog, grpc::StatusCode::RESOURCE_EXHAUSTED,
                             name + ": No enough size, free = " +
                                 std::to_string(dg.free_blocks() * kBlockBytes) +
                                 ", need = " + std::to_string(request.size()));
  return grpc::Status::OK;
}

}  // namespace

// Enters the VD in the record, builds the runtime VD from that entry, sets its wishes, starts it
// and then commits. The order matters: the entry supplies the id and uuid, and a failure to build
// or to commit takes back what was done before it.
grpc::Status DravoService::CreateVD(const dvapi::VirtualDriveCreateRequest& request,
                                    dvapi::VirtualDriveCreateReply& reply, bool force_clean) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  const std::string name = "DG" + std::to_string(request.dg_id());
  const auto found = inventory_.groups().find(request.dg_id());
  if (found == inventory_.groups().end())
    return operation_failure(kCreateVdLog, grpc::StatusCode::NOT_FOUND, name + " not found");
  DravoDriveGroup& dg = *found->second;
  // Counted before the new VD is added, so a group with 8 VDs refuses the ninth.
  if (dg.vds().size() >= kMaxVdsPerDg)
    return operation_failure(kCreateVdLog, grpc::StatusCode::RESOURCE_EXHAUSTED,
                             name + ": Exceed max VD number " + std::to_string(kMaxVdsPerDg));
  std::uint64_t blocks = 0;
  if (grpc::Status refusal = vd_block_count(dg, request, blocks); !refusal.ok()) return refusal;

  // The new VD begins where the used blocks end, directly behind the existing ones.
  const std::optional<dvapi::VirtualDriveConfig> record =
      inventory_.AddVdEntry(dg, dg.used_blocks(), blocks);
  if (!record) return operation_failure(kNotLogged, grpc::StatusCode::INTERNAL, "");
  DravoVirtualDrive* vd = dg.create_vd(*record);
  if (!vd) {
    // Without this the record would keep an entry for a VD that has no runtime object.
    inventory_.RemoveVdEntry(dg.dg_id(), record->vd_id());
    return operation_failure(kNotLogged, grpc::StatusCode::INTERNAL, "");
  }

  // Set anew: a deleted VD of the same key may have left a clean wish behind.
  const int key = stripe_cache_key(dg.dg_id(), vd->vd_id());
  inventory_.WishWriteCacheOnArrival(key);
  // Both wishes are settled before start(), so they are in place by the time the VD comes up.
  if (force_clean)
    inventory_.WishCleanOnArrival(key);
  else
    inventory_.TakeCleanOnArrival(key);
  // A failed start does not fail the creation: the VD stays and is committed, but its clean wish
  // is withdrawn so that it does not wait for a later arrival.
  if (vd->start() < 0) inventory_.TakeCleanOnArrival(key);

  RollbackList undo;
  // Unsaved, the VD is undone as a deletion would undo it, without its event.
  undo.Push([this, &dg, vd, key] {
    // The lock analysis checks a lambda as a function of its own and cannot see that CreateVD
    // holds the lock; the assertion tells it.
    service_lock.assert_held();
    steps_->vd_changes.TearDown(dg, *vd);
    // Both wishes go too, or they would be left behind under a key that a later VD can get again.
    inventory_.TakeWriteCacheOnArrival(key);
    inventory_.TakeCleanOnArrival(key);
  });
  if (grpc::Status unsaved = commit_.CommitOrUndo(undo, kCreateVdLog); !unsaved.ok()) return unsaved;
  reply.set_vd_id(record->vd_id());
  reply.set_vd_uuid(record->uuid());
  // Reached only after the commit succeeded, so neither the reply nor the event log names a VD
  // that was undone.
  platform_.event_db->log_event(kEventVdCreated, vd_event_keys(dg.dg_id(), record->vd_id()));
  return grpc::Status::OK;
}

// Handles the ids in the order given, each on its own: a refused id is listed in the reply and the
// loop goes on. With VD0 to VD2, the ids 2, 1 delete both, while 1, 2 refuse VD1 and delete only
// VD2.
grpc::Status DravoService::DeleteVD(const dvapi::VirtualDriveDeleteRequest& request,
                                    dvapi::VirtualDriveDeleteReply& reply) {
  ServiceLock lock(service_mutex_);
  if (grpc::Status refusal = CheckServiceReady(); !refusal.ok()) return refusal;
  const std::string dg_name = "DG" + std::to_string(request.dg_id());
  const auto found = inventory_.groups().find(static_cast<int>(request.dg_id()));
  if (found == inventory_.groups().end())
    return operation_failure(kDeleteVdLog, grpc::StatusCode::NOT_FOUND, dg_name + " not found");
  DravoDriveGroup& dg = *found->second;

  auto refuse = [&reply](std::uint32_t id, grpc::StatusCode code, std::string detail) {
    dvapi::FailedIDStatus* failed = reply.add_failed_vds();
    failed->set_id(id);
    failed->set_code(static_cast<std::uint32_t>(code));
    failed->set_error_message(log_operation_failure(kDeleteVdLog, std::move(detail)));
  };
  bool saved = true;  // a deleted VD cannot come back: an unsaved deletion stays
  for (const std::uint32_t id : request.vd_ids()) {
    const int vd_id = static_cast<int>(id);
    // A key has 16 bits for the VD id. Id 65536 in DG0 would give the key of DG1/VD0, so larger
    // ids count as not found before any key is made.
    DravoVirtualDrive* vd = id <= 0xFFFF ? dg.find_vd(vd_id) : nullptr;
    const std::string vd_name = "VD" + std::to_string(id);
    if (!vd) {
      refuse(id, grpc::StatusCode::NOT_FOUND, vd_name + " not found in " + dg_name);
    } else if (const auto user = inventory_.stripe_cache_users().find(stripe_cache_key(dg.dg_id(), vd_id));
               user != inventory_.stripe_cache_users().end()) {
      // Deleting a VD that serves as a cache would leave its user pointing at it; `force` does not
      // lift this refusal.
      refuse(id, grpc::StatusCode::FAILED_PRECONDITION,
             dg_name + "/" + vd_name + " is a cache VD for DG" +
                 std::to_string(user->second->dg_id()) + "/VD" +
                 std::to_string(user->second->vd_id()));
    } else if (vd_id != dg.vd_high_mark()) {
      // The high mark is read anew for each id, as every deletion can lower it.
      refuse(id, grpc::StatusCode::FAILED_PRECONDITION,
             "Need to delete from last VD" + std::to_string(dg.vd_high_mark()));
    } else if (!request.force() && dg.check_vd(vd_id) < 0) {
      // `force` skips the busy check alone.
      refuse(id, grpc::StatusCode::FAILED_PRECONDITION, vd_name + " is busy");
    } else if (!steps_->vd_changes.Delete(dg, *vd)) {
      saved = false;
    }
  }
  // Refused ids do not affect this status; only an unsaved deletion does.
  return commit_answer(saved, kDeleteVdLog);
}
