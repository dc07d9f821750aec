// The device tree through SetupAPI, CfgMgr and newdev.
#include <algorithm>

#include "machine_fixture.h"
#include "platform/win32_cfgmgr.h"
#include "platform/win32_library.h"
#include "platform/win32_newdev.h"
#include "setupapi_helpers.h"

namespace sim::testing {
namespace {

using namespace plat;

// Checks the machine's device tree as a caller of SetupAPI, CfgMgr and newdev sees it: which
// interfaces a class lists, which driver descriptions they carry, and how the lists change when a
// controller moves to another driver. The tests read through enumerate() and disk_paths() and
// change state through machine() or an install, so both views must agree. Storage-port entries are
// addressed by position: 0 is the storage driver's own interface, 1 is nvme0 and 2 is nvme1. A
// different order in the test machine would therefore make the tests act on the wrong device.
class DeviceTree : public MachineTest {};

bool has_path_containing(const std::vector<std::string>& paths, const std::string& part) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(part) != std::string::npos; });
}

TEST_F(DeviceTree, StoragePortInterfacesCarryTheirDriversDescriptions) {
  const auto ports = enumerate(GUID_DEVINTERFACE_STORAGEPORT);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].device_desc, u"Dravo Virtual NVMe Controller");
  EXPECT_EQ(ports[1].driver_desc, u"Standard NVM Express Controller");
  EXPECT_EQ(ports[2].driver_desc, u"Dravo NVMe Controller");
  for (const Found& p : ports) EXPECT_TRUE(p.active);
  // An inactive interface stays in the list at index 0 and only loses its active flag. Its saved
  // path still names it, but opening that path fails.
  machine().set_interface_active("storage_driver", false);
  EXPECT_FALSE(enumerate(GUID_DEVINTERFACE_STORAGEPORT)[0].active);
  EXPECT_EQ(open_rw(ports[0].path, FILE_FLAG_OVERLAPPED), INVALID_HANDLE_VALUE);
}

TEST_F(DeviceTree, DisksOfTheInboxDriverOnly) {
  const auto disks = enumerate(GUID_DEVINTERFACE_DISK);
  ASSERT_EQ(disks.size(), 3u);  // boot, scsi0, nvme0 (nvme1 is the storage driver's)
  const auto paths = disk_paths();
  EXPECT_TRUE(has_path_containing(paths, "\\\\?\\scsi#disk&ven_nvme&prod_"));
  EXPECT_TRUE(has_path_containing(paths, "disk&ven_ata&prod_boot_disk"));
  for (const Found& d : disks) EXPECT_FALSE(d.friendly.empty());
}

// Moves the controller the way the server's binding does: the compatible
// driver with the wanted description is installed through newdev.
BOOL install(const std::string& controller_path, const std::u16string& description, BOOL* reboot) {
  // The set starts empty. Opening the interface by path brings its device in, and the detail call
  // then fills dev, which the driver list and the install work on.
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  const std::u16string wide = to_utf16(controller_path);
  SP_DEVICE_INTERFACE_DATA iface{sizeof iface, {}, 0, 0};
  SP_DEVINFO_DATA dev{sizeof dev, {}, 0, 0};
  DWORD need = 0;
  EXPECT_TRUE(SetupDiOpenDeviceInterfaceW(set, reinterpret_cast<LPCWSTR>(wide.c_str()), 0, &iface));
  // With no output buffer the call reports failure, yet it still fills dev. That side effect is
  // what leads from the path to the device.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, &dev));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(SetupDiBuildDriverInfoList(set, &dev, SPDIT_COMPATDRIVER));
  SP_DRVINFO_DATA_V2_W driver{};
  driver.cbSize = sizeof driver;
  BOOL done = FALSE;
  HMODULE lib = LoadLibraryW(u"newdev.dll");
  auto di_install = reinterpret_cast<DiInstallDeviceFn>(GetProcAddress(lib, "DiInstallDevice"));
  // Walks the compatible drivers by index until the enumeration ends and installs the first with
  // an equal description. Without a match done stays FALSE and reboot keeps the caller's value.
  for (DWORD i = 0; SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, i, &driver); ++i) {
    if (std::u16string(driver.Description) != description) continue;
    // The detail record ends in data of variable length, so it is laid over a larger aligned
    // buffer. cbSize takes the size of the fixed struct, while the call gets the size of the whole
    // buffer.
    alignas(8) BYTE detail_buf[4096];
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(detail_buf);
    detail->cbSize = sizeof *detail;
    EXPECT_TRUE(SetupDiGetDriverInfoDetailW(set, &dev, &driver, detail, sizeof detail_buf, &need));
    done = di_install(nullptr, set, &dev, &driver, 0, reboot);
    break;
  }
  // di_install points into this library, so it must not be called from here on.
  FreeLibrary(lib);
  SetupDiDestroyDriverInfoList(set, &dev, SPDIT_COMPATDRIVER);
  SetupDiDestroyDeviceInfoList(set);
  return done;
}

TEST_F(DeviceTree, MovingAControllerBetweenDriversChangesTheDiskList) {
  // Both paths are taken before the move: the disk's path is needed after the disk has left the
  // list, and the controller's path is used again for the way back.
  const std::string nvme_disk = machine().disk("nvme0")->interface_path();
  const std::string controller = enumerate(GUID_DEVINTERFACE_STORAGEPORT)[1].path;
  // Starts as TRUE so that the FALSE expected below must have been written by the install.
  BOOL reboot = TRUE;
  ASSERT_TRUE(install(controller, u"Dravo NVMe Controller", &reboot));
  EXPECT_FALSE(reboot);
  EXPECT_EQ(machine().owner("nvme0"), ControllerOwner::Dravo);
  auto paths = disk_paths();
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), nvme_disk), 0);
  // A wait of zero means the event must already be queued when install() returns.
  auto event = next_device_event(std::chrono::milliseconds(0));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, DeviceEvent::Kind::DiskRemoval);
  EXPECT_EQ(event->device_path, nvme_disk);
  EXPECT_EQ(event->interface_class, GUID_DEVINTERFACE_DISK);
  EXPECT_EQ(open_rw(nvme_disk), INVALID_HANDLE_VALUE);  // the disk is gone
  // Still a storage-port device, now under the storage driver's description.
  EXPECT_EQ(enumerate(GUID_DEVINTERFACE_STORAGEPORT)[1].driver_desc, u"Dravo NVMe Controller");

  // Only the reboot answer differs on the way back: the disk is listed again and its arrival is
  // reported at once.
  machine().set_install_needs_reboot(true);
  ASSERT_TRUE(install(controller, u"Standard NVM Express Controller", &reboot));
  EXPECT_TRUE(reboot);
  paths = disk_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), nvme_disk), 1);
  event = next_device_event(std::chrono::milliseconds(0));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, DeviceEvent::Kind::DiskArrival);
}

TEST_F(DeviceTree, FailedInstallLeavesTheOwner) {
  machine().faults().fail_nth("DiInstallDevice", 1, ERROR_GEN_FAILURE);
  BOOL reboot = FALSE;
  EXPECT_FALSE(install(enumerate(GUID_DEVINTERFACE_STORAGEPORT)[1].path, u"Dravo NVMe Controller", &reboot));
  EXPECT_EQ(machine().owner("nvme0"), ControllerOwner::Inbox);
}

TEST_F(DeviceTree, PdoNameLocationAndParentOfAnInterfacePath) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  const std::u16string path = to_utf16(enumerate(GUID_DEVINTERFACE_STORAGEPORT)[1].path);
  SP_DEVICE_INTERFACE_DATA iface{sizeof iface, {}, 0, 0};
  SP_DEVINFO_DATA dev{sizeof dev, {}, 0, 0};
  ASSERT_TRUE(SetupDiOpenDeviceInterfaceW(set, reinterpret_cast<LPCWSTR>(path.c_str()), 0, &iface));
  // Called only to fill dev; it gets no buffer, so its result is not looked at.
  SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, nullptr, &dev);
  EXPECT_EQ(property(set, &dev, DEVPKEY_Device_LocationInfo), u"PCI bus 33, device 0, function 0");
  // rfind from position 0 can match only at the start, which makes this a prefix test and leaves
  // the rest of the name open.
  EXPECT_EQ(property(set, &dev, DEVPKEY_Device_PDOName).rfind(u"\\Device\\", 0), 0u);
  // The parent property holds a device instance id, so the port above the controller can be opened
  // in the same set.
  const std::u16string parent = property(set, &dev, DEVPKEY_Device_Parent);
  SP_DEVINFO_DATA port{sizeof port, {}, 0, 0};
  ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, reinterpret_cast<LPCWSTR>(parent.c_str()), nullptr, 0, &port));
  EXPECT_EQ(property(set, &port, DEVPKEY_Device_LocationInfo), u"PCI bus 32, device 0, function 0");
  // A small property buffer tells the size it needs.
  BYTE small[4];
  DEVPROPTYPE type;
  DWORD need = 0;
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &dev, &DEVPKEY_Device_DriverDesc, &type, small, sizeof small, &need, 0));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The size is in bytes and includes the terminator: 31 characters and a zero, at 2 bytes each,
  // make 64.
  EXPECT_EQ(need, sizeof(u"Standard NVM Express Controller"));
  // The buffer is just as small here, but a property the device does not have is reported as not
  // found, not as a short buffer.
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &dev, &DEVPKEY_Device_FriendlyName, &type, small, sizeof small, &need, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  SetupDiDestroyDeviceInfoList(set);

  HDEVINFO other = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(other, u"\\\\?\\no#such#path", 0, &iface));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVICE_INTERFACE);
  SetupDiDestroyDeviceInfoList(other);
}

// A lookup by path numbers the PDOs as the whole tree does: a pulled
// controller takes none, so those after it move up.
TEST_F(DeviceTree, LookupByPathNumbersPdosAsTheTreeDoes) {
  const std::string path = enumerate(GUID_DEVINTERFACE_STORAGEPORT)[2].path;  // nvme1
  const auto looked_up = [&] { return *machine().interface_node(path)->property(DEVPKEY_Device_PDOName); };
  const auto in_tree = [&] {
    for (const DeviceNode& n : machine().device_tree())
      if (n.interface_path == path) return *n.property(DEVPKEY_Device_PDOName);
    return std::u16string();
  };
  const std::u16string before = looked_up();
  EXPECT_EQ(before, in_tree());
  // nvme0 comes before nvme1 in the tree, so pulling it shifts nvme1's PDO name while nvme1's
  // interface path, the key of both lookups, stays the same.
  ASSERT_EQ(machine().set_controller_present("nvme0", false), 0);
  EXPECT_EQ(looked_up(), in_tree());
  EXPECT_NE(looked_up(), before);
}

TEST_F(DeviceTree, InterfaceListOfTheDiskClass) {
  ULONG chars = 0;
  ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&chars, &GUID_DEVINTERFACE_DISK, nullptr,
                                               CM_GET_DEVICE_INTERFACE_LIST_PRESENT), CR_SUCCESS);
  std::u16string list(chars, u'\0');
  // One character short is already refused; the size reported above includes the zero that closes
  // the list.
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&GUID_DEVINTERFACE_DISK, nullptr, list.data(), chars - 1, 0), CR_BUFFER_SMALL);
  ASSERT_EQ(CM_Get_Device_Interface_ListW(&GUID_DEVINTERFACE_DISK, nullptr, list.data(), chars, 0), CR_SUCCESS);
  std::vector<std::string> paths;
  // The list is a run of zero-terminated paths closed by an empty one. Each step moves past the
  // next zero, and another zero there ends the loop: in "ab\0c\0\0" the starts are 0 and 3, and
  // index 5 stops it.
  for (std::size_t at = 0; list[at]; at = list.find(u'\0', at) + 1) paths.push_back(to_utf8(list.c_str() + at));
  EXPECT_EQ(paths, disk_paths());
}

}  // namespace
}  // namespace sim::testing
