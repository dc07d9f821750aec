/*
 * Presents a virtual drive as a disk of the machine. make_vd_disk() builds the identity from the
 * drive's record and gives the Disk a block store that forwards requests to the drive. The store
 * owns the drive but holds the driver weakly, so the disk may outlive the driver; its requests
 * then fail instead of reaching the drive.
 */
#include "platform/sim/driver/vd_disk.h"

#include "platform/win32_storage_ioctl.h"

namespace sim::driver {
namespace {

class VdStore final : public BlockStore {
 public:
  VdStore(std::shared_ptr<VirtualDrive> vd, std::weak_ptr<const void> driver)
      : vd_(std::move(vd)), driver_(std::move(driver)) {}

  // Answers without the driver, since the size comes from the drive's own record.
  std::uint64_t size() const override { return vd_->bytes(); }
  plat::DWORD readv(std::uint64_t offset, const iovec* iov, int count) override {
    return with_driver([&] { return vd_->transfer(false, offset, iov, count); });
  }
  plat::DWORD writev(std::uint64_t offset, const iovec* iov, int count) override {
    return with_driver([&] { return vd_->transfer(true, offset, iov, count); });
  }
  plat::DWORD trim(std::uint64_t offset, std::uint64_t length) override {
    return with_driver([&] { return vd_->deallocate(offset, length); });
  }
  plat::DWORD flush() override {
    return with_driver([&] { return vd_->flush(); });
  }

 private:
  // The locked pointer stays in a local until the request returns, so the driver can't go away in
  // the middle of one, while an idle disk doesn't keep it alive.
  template <class Request>
  plat::DWORD with_driver(Request request) {
    const auto driver = driver_.lock();
    return driver ? request() : plat::ERROR_DEVICE_NOT_CONNECTED;
  }

  const std::shared_ptr<VirtualDrive> vd_;
  const std::weak_ptr<const void> driver_;
};

}  // namespace

std::string vd_disk_id(std::uint32_t dg_id, std::uint32_t vd_id) {
  return "dravo-vd-" + std::to_string(dg_id) + "-" + std::to_string(vd_id);
}

std::shared_ptr<Disk> make_vd_disk(std::shared_ptr<VirtualDrive> vd, std::weak_ptr<const void> driver) {
  const VdCreateRecord& r = vd->record();
  DiskIdentity identity;
  identity.vendor = "DRAVO";
  identity.product = "Virtual Drive";
  identity.revision = r.firmware;
  identity.serial = r.serial;
  identity.bus_type = plat::BusTypeNvme;
  // The EUI-64 is passed as raw bytes with an explicit length, since a zero byte in it would end a
  // C string.
  identity.designators = {
      {plat::StorageIdTypeEUI64, plat::StorageIdAssocDevice, plat::StorageIdCodeSetBinary,
       std::string(reinterpret_cast<const char*>(r.eui64.data()), r.eui64.size())},
      {plat::StorageIdTypeScsiNameString, plat::StorageIdAssocDevice, plat::StorageIdCodeSetAscii, r.nqn}};
  identity.friendly_name = "DRAVO Virtual Drive";
  // Built before vd is moved from, while the record is still reached through it.
  const std::string id = vd_disk_id(r.dg_id, r.vd_id);
  return std::make_shared<Disk>(id, std::move(identity),
                                std::make_shared<VdStore>(std::move(vd), std::move(driver)),
                                VirtualDrive::kBlock, 0);
}

}  // namespace sim::driver
