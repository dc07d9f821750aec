// Disks, volumes and controllers through CreateFile, ReadFile, WriteFile,
// SetFilePointer and DeviceIoControl.
#include <cstring>
#include <thread>

#include "machine_fixture.h"
#include "platform/sim/machine/nvme_defs.h"
#include "platform/win32_storage_ioctl.h"
#include "platform/win32_volumes.h"
#include "setupapi_helpers.h"

namespace sim::testing {
namespace {

using namespace plat;

// Drives the machine's disks, controllers and volumes through Win32 file and control calls and
// checks the data, sizes and error codes that come back. A test opens a path, sets the handle's
// position or sends a control code, and compares the answer with the expected layout or with
// machine()'s own view. Faults, held commands and a substitute driver are planted on the machine's
// objects and must show through ordinary handles. A transfer moves the position kept in the
// handle, so a test that needs a certain offset sets it again first.
class Disks : public MachineTest {
 protected:
  HANDLE open_disk(const char* id) { return open_rw(machine().disk(id)->interface_path()); }

  // The output size comes from T, so this suits answers of fixed size only; the returned byte
  // count is dropped. The const_cast is there because DeviceIoControl takes its input through a
  // non-const pointer.
  template <class T>
  BOOL query(HANDLE h, DWORD code, T* out, const void* in = nullptr, DWORD in_size = 0) {
    DWORD got = 0;
    return DeviceIoControl(h, code, const_cast<void*>(in), in_size, out, sizeof *out, &got, nullptr);
  }
};

TEST_F(Disks, PhysicalDrivePathsFollowTheDiskNumbers) {
  HANDLE h = open_disk("scsi0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  STORAGE_DEVICE_NUMBER number{};
  ASSERT_TRUE(query(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number));
  EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
  EXPECT_EQ(number.DeviceNumber, 1u);  // boot 0, scsi0 1, nvme0 2
  CloseHandle(h);
  HANDLE by_number = open_rw("\\\\.\\PHYSICALDRIVE1");
  ASSERT_NE(by_number, INVALID_HANDLE_VALUE);
  GET_LENGTH_INFORMATION length{};
  ASSERT_TRUE(query(by_number, IOCTL_DISK_GET_LENGTH_INFO, &length));
  // 256 << 20 is 268435456 bytes, which at 4096 bytes a block gives the 65536 blocks checked
  // below.
  EXPECT_EQ(length.Length.QuadPart, 256 << 20);
  STORAGE_READ_CAPACITY cap{};
  // The caller states the size of its struct in Version before the query.
  cap.Version = sizeof cap;
  ASSERT_TRUE(query(by_number, IOCTL_STORAGE_READ_CAPACITY, &cap));
  EXPECT_EQ(cap.BlockLength, 4096u);
  EXPECT_EQ(cap.NumberOfBlocks.QuadPart, 65536);
  CloseHandle(by_number);
  EXPECT_EQ(open_rw("\\\\.\\PhysicalDrive9"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Disks, RawTransfersAreWholeSectorsInsideTheDisk) {
  HANDLE h = open_disk("boot");
  std::vector<std::uint8_t> out(4096), in(4096);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  LONG high = 0;
  ASSERT_EQ(SetFilePointer(h, 1 << 20, &high, FILE_BEGIN), 1u << 20);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, out.data(), 4096, &done, nullptr));
  EXPECT_EQ(done, 4096u);
  // The write left the position at 1 MiB + 4096, so it has to go back before the same bytes can be
  // read.
  SetFilePointer(h, 1 << 20, &high, FILE_BEGIN);
  ASSERT_TRUE(ReadFile(h, in.data(), 4096, &done, nullptr));
  EXPECT_EQ(out, in);
  struct Case { LONG offset; DWORD length; DWORD error; };
  const Case refused[] = {
      {100, 512, ERROR_INVALID_PARAMETER},             // offset inside a sector
      {0, 100, ERROR_INVALID_PARAMETER},               // length of part of a sector
      {(256 << 20) - 512, 1024, ERROR_SECTOR_NOT_FOUND},  // past the end
  };
  for (const Case& c : refused) {
    // high is input and output: SetFilePointer writes the upper half of the new position into it,
    // so each case starts from zero again.
    high = 0;
    // The seek to offset 100 is not where the refusal is expected; the read is. In the last case
    // the read starts 512 bytes before the end and asks for 1024, so half of it lies outside the
    // disk.
    SetFilePointer(h, c.offset, &high, FILE_BEGIN);
    EXPECT_FALSE(ReadFile(h, in.data(), c.length, &done, nullptr)) << c.offset;
    EXPECT_EQ(GetLastError(), c.error) << c.offset;
  }
  high = -1;  // a position from 2^63 on is negative
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  CloseHandle(h);
}

TEST_F(Disks, ReadOnlyAttributeRefusesWritesAndOfflineIsKept) {
  HANDLE h = open_disk("scsi0");
  SET_DISK_ATTRIBUTES set{};
  set.Version = sizeof set;
  // AttributesMask picks the bits to change and Attributes gives their new values. A bit outside
  // the mask keeps its state, which is how offline survives the second request.
  set.Attributes = set.AttributesMask = DISK_ATTRIBUTE_READ_ONLY | DISK_ATTRIBUTE_OFFLINE;
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &got, nullptr));
  EXPECT_TRUE(machine().disk_state("scsi0").read_only);
  EXPECT_TRUE(machine().disk_state("scsi0").offline);
  std::vector<std::uint8_t> block(4096);
  DWORD done = 0;
  EXPECT_FALSE(WriteFile(h, block.data(), 4096, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  // Reads through this handle still succeed with both attributes set; only the write is refused.
  EXPECT_TRUE(ReadFile(h, block.data(), 4096, &done, nullptr));
  set.Attributes = 0;
  set.AttributesMask = DISK_ATTRIBUTE_READ_ONLY;  // clears read-only only
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &got, nullptr));
  EXPECT_FALSE(machine().disk_state("scsi0").read_only);
  EXPECT_TRUE(machine().disk_state("scsi0").offline);
  // Version must hold the size of the struct; any attributes in a request with 0 there are refused
  // as a bad parameter.
  set.Version = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(h);
}

TEST_F(Disks, DeletingTheLayoutClearsThePartitionTablesOnly) {
  HANDLE h = open_disk("boot");
  // 0xEE marks the first sector, which the delete must clear, and 0x11 marks a sector at 1 MiB,
  // which it must leave alone.
  std::vector<std::uint8_t> mbr(512, 0xEE), data(512, 0x11), in(512);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, mbr.data(), 512, &done, nullptr));
  LONG high = 0;
  SetFilePointer(h, 1 << 20, &high, FILE_BEGIN);
  ASSERT_TRUE(WriteFile(h, data.data(), 512, &done, nullptr));
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &done, nullptr));
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  ASSERT_TRUE(ReadFile(h, in.data(), 512, &done, nullptr));
  EXPECT_EQ(in, std::vector<std::uint8_t>(512, 0));
  SetFilePointer(h, 1 << 20, &high, FILE_BEGIN);
  ASSERT_TRUE(ReadFile(h, in.data(), 512, &done, nullptr));
  EXPECT_EQ(in, data);
  DISK_CACHE_INFORMATION cache{};
  // The write cache field stays zero from the initializer, so this request turns the write cache
  // off while keeping the read cache on.
  cache.ParametersSavable = cache.ReadCacheEnabled = 1;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, sizeof cache, nullptr, 0, &done, nullptr));
  EXPECT_FALSE(machine().disk_state("boot").write_cache);
  CloseHandle(h);
}

TEST_F(Disks, IdentityQueriesAnswerInThePlatformLayouts) {
  HANDLE h = open_disk("scsi0");
  STORAGE_PROPERTY_QUERY q{StorageDeviceProperty, PropertyStandardQuery, {0}};
  BYTE buf[1036] = {};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, buf, sizeof buf, &got, nullptr));
  STORAGE_DEVICE_DESCRIPTOR d;
  // The answer is copied out because a byte buffer need not be aligned for the struct. The strings
  // lie behind it, at offsets counted from the start of the buffer.
  std::memcpy(&d, buf, sizeof d);
  EXPECT_EQ(d.Version, 40u);
  EXPECT_STREQ(reinterpret_cast<char*>(buf + d.ProductIdOffset), "Data Disk");
  q.PropertyId = StorageDeviceIdProperty;
  // Cleared so that nothing left from the first answer can satisfy the checks on the second.
  std::memset(buf, 0, sizeof buf);
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, buf, sizeof buf, &got, nullptr));
  STORAGE_DEVICE_ID_DESCRIPTOR ids;
  std::memcpy(&ids, buf, sizeof ids);
  EXPECT_EQ(ids.Version, 16u);
  ASSERT_EQ(ids.NumberOfIdentifiers, 1u);
  STORAGE_IDENTIFIER id;
  // The first identifier follows three DWORDs, at byte 12. Its own header takes 16 bytes, so the
  // designator compared below starts at byte 28.
  std::memcpy(&id, buf + 12, sizeof id);
  EXPECT_EQ(id.Type, StorageIdTypeFCPHName);
  EXPECT_EQ(id.Association, StorageIdAssocDevice);
  ASSERT_EQ(id.IdentifierSize, 8);
  const BYTE naa[8] = {0x50, 0x00, 0xc5, 0x00, 0xa0, 0xb1, 0xc2, 0x01};
  EXPECT_EQ(std::memcmp(buf + 12 + 16, naa, 8), 0);
  CloseHandle(h);
}

// An NVMe query record: STORAGE_PROPERTY_QUERY, the protocol-specific data, the data.
struct NvmeQuery {
  // The same record serves as request and answer, so these first two fields come back overwritten.
  // The parts lie without gaps at bytes 0, 8 and 48. The data offset of 40 in a request counts
  // from the protocol part: 8 + 40 = 48.
  DWORD property_id = StorageAdapterProtocolSpecificProperty;
  DWORD query_type = PropertyStandardQuery;
  STORAGE_PROTOCOL_SPECIFIC_DATA protocol{};
  BYTE data[4096] = {};
};

TEST_F(Disks, NvmeQueriesOnTheDiskAndTheControllerPaths) {
  // The same controller is asked through its disk and through its storage port, then nvme1, which
  // has no disk in the inbox list, through its port.
  const std::string paths[] = {machine().disk("nvme0")->interface_path(),
                               enumerate(GUID_DEVINTERFACE_STORAGEPORT)[1].path,
                               enumerate(GUID_DEVINTERFACE_STORAGEPORT)[2].path};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    HANDLE h = open_rw(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto q = std::make_unique<NvmeQuery>();
    q->protocol = {ProtocolTypeNvme, NVMeDataTypeIdentify, 1, 0, 40, 4096, 0, 0, 0, 0};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, q.get(), 8 + 40 + 4096, q.get(), 8 + 40 + 4096, &got, nullptr));
    EXPECT_EQ(q->property_id, 48u);  // the answer's Version and Size
    EXPECT_EQ(q->query_type, 48u);
    EXPECT_EQ(got, 4144u);
    // Reads only the lowest byte of the count, which is enough for the expected 1.
    const std::uint32_t namespaces = q->data[516];
    EXPECT_EQ(namespaces, 1u);
    // A fresh record is needed because the last answer replaced the property id and the query
    // type.
    q = std::make_unique<NvmeQuery>();
    q->protocol = {ProtocolTypeNvme, NVMeDataTypeFeature, nvme::kFeatureVolatileWriteCache, 0, 40, 4, 0, 0, 0, 0};
    // 52 bytes are the 8 of the query, the 40 of the protocol part and 4 of data. The feature's
    // value is read from FixedProtocolReturnData, not from those 4 bytes.
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, q.get(), 52, q.get(), 52, &got, nullptr));
    EXPECT_EQ(q->protocol.FixedProtocolReturnData, 1u);
    CloseHandle(h);
  }
}

TEST_F(Disks, WriteCacheSetThroughTheDiskIsSeenOnTheController) {
  HANDLE disk = open_disk("nvme0");
  BYTE set[76] = {};
  // The eight DWORDs fill the first 32 of the 76 bytes. The rest stays zero, so the record carries
  // no value other than 0 for the write cache, which turns it off.
  const DWORD fields[] = {StorageAdapterProtocolSpecificProperty, 0, ProtocolTypeNvme, NVMeDataTypeFeature,
                          nvme::kFeatureVolatileWriteCache, 0, 40, 4};
  std::memcpy(set, fields, sizeof fields);
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_SET_PROPERTY, set, sizeof set, set, sizeof set, &got, nullptr));
  EXPECT_EQ(set[0], 48);
  // Starts at 7 so that the 0 expected below must come from the controller.
  std::uint32_t cdw0 = 7;
  EXPECT_EQ(machine().controller("nvme0")->get_feature(nvme::kFeatureVolatileWriteCache, 0, &cdw0), nvme::kSuccess);
  EXPECT_EQ(cdw0, 0u);
  CloseHandle(disk);
}

TEST_F(Disks, HungLogReadBlocksUntilReleased) {
  auto ctrl = machine().controller("nvme0");
  // Set before the thread starts, so that its log read cannot slip through.
  ctrl->hang_log_reads(true);
  std::atomic<bool> answered{false};
  // The lambda uses locals by reference, so the thread must be joined before the test returns. The
  // checks between here and the join are EXPECTs, which do not leave the function early.
  std::thread reader([&] {
    HANDLE h = open_disk("nvme0");
    auto q = std::make_unique<NvmeQuery>();
    q->protocol = {ProtocolTypeNvme, NVMeDataTypeLogPage, nvme::kLogSmartHealth, 0, 40, 512, 0, 0, 0, 0};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, q.get(), 560, q.get(), 560, &got, nullptr));
    answered = true;
    CloseHandle(h);
  });
  // The read has reached the controller and waits there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline keeps a read that never arrives from blocking the test here; the count check
  // below then fails instead.
  while (ctrl->held_commands() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ctrl->held_commands(), 1);
  // Means something only after the held count is 1: the read is waiting in the controller, not
  // merely late to start.
  EXPECT_FALSE(answered);
  // The hang must be lifted before the join, or the join would wait for a read that cannot finish.
  ctrl->hang_log_reads(false);
  reader.join();
  EXPECT_TRUE(answered);
}

TEST_F(Disks, MediaErrorsOfTheNamespaceReachTheDiskPath) {
  // With blocks of 512 bytes, 8 blocks from block 8 on are bytes 4096 to 8191. The read at 4096
  // hits them and the read at 8192 starts just after them.
  machine().controller("nvme0")->add_media_error(8, 8);
  HANDLE h = open_disk("nvme0");
  std::vector<std::uint8_t> buf(4096);
  DWORD done = 0;
  LONG high = 0;
  SetFilePointer(h, 4096, &high, FILE_BEGIN);
  EXPECT_FALSE(ReadFile(h, buf.data(), 4096, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CRC);
  SetFilePointer(h, 8192, &high, FILE_BEGIN);
  EXPECT_TRUE(ReadFile(h, buf.data(), 4096, &done, nullptr));
  CloseHandle(h);
}

TEST_F(Disks, FaultKnobFailsTheNthRequest) {
  // The knob counts requests of this name on this disk from 1, and fails just the one: the first
  // and third queries succeed.
  machine().disk("scsi0")->faults().fail_nth("IOCTL_DISK_GET_LENGTH_INFO", 2, ERROR_IO_DEVICE);
  HANDLE h = open_disk("scsi0");
  GET_LENGTH_INFORMATION length{};
  EXPECT_TRUE(query(h, IOCTL_DISK_GET_LENGTH_INFO, &length));
  EXPECT_FALSE(query(h, IOCTL_DISK_GET_LENGTH_INFO, &length));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_TRUE(query(h, IOCTL_DISK_GET_LENGTH_INFO, &length));
  CloseHandle(h);
}

TEST_F(Disks, VolumesListTheirExtentsAndLockOncePerHandle) {
  std::vector<std::string> names;
  char name[1024];
  HANDLE find = FindFirstVolumeA(name, sizeof name);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // FindFirstVolumeA has already delivered the first name, so it is stored before the next one is
  // asked for. The error must be read before FindVolumeClose, which could replace it.
  do names.emplace_back(name); while (FindNextVolumeA(find, name, sizeof name));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindVolumeClose(find);
  ASSERT_EQ(names.size(), 2u);
  // Bit 0 stands for A:, so bits 2 and 4 are C: and E:.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));
  std::string spanning = names[1];
  spanning.pop_back();  // the volume itself, not its root folder
  HANDLE a = CreateFileA(spanning.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE b = CreateFileA(spanning.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  BYTE buf[1024];
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(a, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf, sizeof buf, &got, nullptr));
  VOLUME_DISK_EXTENTS extents;
  std::memcpy(&extents, buf, sizeof extents);
  ASSERT_EQ(extents.NumberOfDiskExtents, 2u);
  DISK_EXTENT second;
  // VOLUME_DISK_EXTENTS declares only one extent, so the second is taken from the raw buffer. The
  // array starts at byte 8, after the count and its padding, and an extent is 24 bytes, which puts
  // the second at 32.
  std::memcpy(&second, buf + 8 + sizeof(DISK_EXTENT), sizeof second);
  EXPECT_EQ(extents.Extents[0].DiskNumber, 1u);
  EXPECT_EQ(second.DiskNumber, 2u);
  EXPECT_TRUE(DeviceIoControl(a, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_FALSE(DeviceIoControl(b, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(a);  // closing releases the lock
  EXPECT_TRUE(DeviceIoControl(b, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_TRUE(DeviceIoControl(b, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  // The count is kept under the name with its trailing backslash, although the volume was opened
  // without it.
  EXPECT_EQ(machine().dismount_count(names[1]), 1);
  CloseHandle(b);
}

TEST_F(Disks, TheWindowsVolumeLeadsToTheBootDisk) {
  WCHAR dir[260], mount[260], volume[260];
  // Each call feeds the next: the Windows folder gives its mount point, the mount point gives the
  // volume name, and that name without its last backslash can be opened.
  ASSERT_GT(GetWindowsDirectoryW(dir, 260), 0u);
  ASSERT_TRUE(GetVolumePathNameW(dir, mount, 260));
  EXPECT_EQ(std::u16string(mount), u"C:\\");
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(mount, volume, 260));
  std::string name = to_utf8(volume);
  name.pop_back();
  HANDLE h = open_rw(name);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The query goes to the volume handle, and the identity that comes back is that of the disk
  // beneath it.
  STORAGE_PROPERTY_QUERY q{StorageDeviceIdProperty, PropertyStandardQuery, {0}};
  BYTE buf[1036] = {};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(buf[12 + 16], 0x50);  // the boot disk's NAA designator
  CloseHandle(h);
}

// A device that completes its requests later, from another thread.
class LateDevice final : public DeviceObject {
 public:
  // A std::thread destroyed while still joinable ends the program, so the worker is waited for
  // here.
  ~LateDevice() override {
    if (worker_.joinable()) worker_.join();
  }
  IoResult ioctl(const IoctlRequest& request, const std::shared_ptr<PendingIo>& pending) override {
    // Code 1 finishes inside the call with 3 bytes. Another code returns as pending and finishes
    // about 20 ms later with 7, so the byte count tells which way a request went.
    if (request.code == 1) return {ERROR_SUCCESS, 3};
    // The lambda holds its own shared pointer, which keeps the pending request alive until it
    // completes. A device can take one such request only: assigning over a joinable thread would
    // end the program.
    worker_ = std::thread([pending] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pending->complete({ERROR_SUCCESS, 7});
    });
    return {ERROR_IO_PENDING, 0};
  }
  std::thread worker_;
};

TEST_F(Disks, OverlappedRequestsCompleteThroughTheirEvent) {
  auto device = std::make_shared<LateDevice>();
  machine().attach_storage_driver(device);
  const std::string path = enumerate(GUID_DEVINTERFACE_STORAGEPORT)[0].path;
  HANDLE h = open_rw(path, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // An auto-reset event: the successful wait below also clears it, so the second request starts
  // with it unsignalled.
  ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD got = 0;
  EXPECT_TRUE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, &got, &ov));  // at once
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(DeviceIoControl(h, 2, nullptr, 0, nullptr, 0, &got, &ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // Asks without waiting, and relies on the worker's 20 ms delay not having passed yet. The next
  // call waits and gets the 7 bytes.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(got, 7u);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  machine().attach_storage_driver(nullptr);
}

TEST_F(Disks, UnattachedDriverInterfaceRefusesRequests) {
  machine().attach_storage_driver(nullptr);  // the machine built the stand-in; take it away
  // Without a driver object the interface is still listed and still opens; it is the request that
  // fails.
  HANDLE h = open_rw(enumerate(GUID_DEVINTERFACE_STORAGEPORT)[0].path, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(h);
}

}  // namespace
}  // namespace sim::testing
