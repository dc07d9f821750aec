// SetupAPI, CfgMgr and newdev over the machine's device tree.
#include "platform/win32_setupapi.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "platform/sim/machine/handles.h"
#include "platform/sim/machine/machine.h"
#include "platform/win32_cfgmgr.h"
#include "platform/win32_newdev.h"

namespace plat {
namespace {

// A device information set: its snapshot of nodes and the driver lists built on them.
// Used by one thread at a time, as on the platform.
class DevInfoSet final : public sim::HandleObject {
 public:
  // A node's position is its identity: callers hold index + 1 in Reserved. Nodes are only appended
  // once the set has been handed out, so these numbers stay valid.
  std::vector<sim::DeviceNode> nodes;
  // A driver's Reserved is likewise its position + 1 in one of these lists, so it has a meaning
  // only together with its node.
  std::map<std::size_t, std::vector<sim::DriverChoice>> drivers;  // by node index
};

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Asks whether a failure is configured for the named call. On true the last error is already set,
// and the caller only has to return its own failure value.
bool knob_failed(const char* call) {
  if (const DWORD e = sim::Machine::get().faults().hit(call)) {
    SetLastError(e);
    return true;
  }
  return false;
}

std::u16string wide(LPCWSTR text) {
  std::u16string out;
  while (text && *text) out.push_back(*text++);
  return out;
}

// `capacity` counts characters, not bytes, and must be at least 1, since one place is kept for the
// terminator. With a capacity of 4, a text of 6 characters is cut to 3 plus the zero.
void copy_wide(WCHAR* to, std::size_t capacity, const std::u16string& text) {
  const std::size_t n = std::min(capacity - 1, text.size());
  std::memcpy(to, text.data(), n * sizeof(WCHAR));
  to[n] = 0;
}

// Null when the handle is no device information set. The shared pointer keeps the set alive until
// the calling function returns.
std::shared_ptr<DevInfoSet> set_of(HDEVINFO set) { return sim::find_handle_as<DevInfoSet>(set); }

// The node a SP_DEVINFO_DATA names: Reserved holds its index + 1.
const sim::DeviceNode* node_of(const DevInfoSet& s, const SP_DEVINFO_DATA* dev, std::size_t* index) {
  // Reserved 0 marks a record that was never filled in, which is why indexes are stored plus one.
  // `index` is written only on success.
  if (!dev || dev->cbSize != sizeof(SP_DEVINFO_DATA) || dev->Reserved == 0 || dev->Reserved > s.nodes.size())
    return nullptr;
  *index = dev->Reserved - 1;
  return &s.nodes[*index];
}

// DevInst is derived from the position in this set, so one device can have different numbers in
// two sets. cbSize is left to the caller, who must have set it.
void fill_device(SP_DEVINFO_DATA* dev, std::size_t index) {
  dev->ClassGuid = GUID{};
  dev->DevInst = static_cast<DWORD>(index + 1);
  dev->Reserved = index + 1;
}

// The node must have an interface class, as it is dereferenced unchecked. Reserved holds the
// node's position, not the interface's rank in an enumeration, so the detail call can go straight
// to the node.
void fill_interface(SP_DEVICE_INTERFACE_DATA* data, const sim::DeviceNode& node, std::size_t index) {
  data->InterfaceClassGuid = *node.interface_class;
  data->Flags = node.interface_active ? SPINT_ACTIVE : 0;
  data->Reserved = index + 1;
}

// A device already in the set keeps its old entry and index, and with it its driver list. With A
// and B present, adding A returns 0 and adding C returns 2. Appending may move the nodes, so a
// pointer from node_of must not be used after it.
std::size_t add_node(DevInfoSet& s, const sim::DeviceNode& node) {
  for (std::size_t i = 0; i < s.nodes.size(); ++i)
    if (s.nodes[i].instance_id == node.instance_id) return i;
  s.nodes.push_back(node);
  return s.nodes.size() - 1;
}

// A null class accepts every node that has an interface. The nodes are moved out, so device_tree()
// must hand over a vector of its own; moving from a shared one would empty it.
std::vector<sim::DeviceNode> nodes_of_interface(const GUID* interface_class) {
  std::vector<sim::DeviceNode> out;
  for (sim::DeviceNode& n : sim::Machine::get().device_tree())
    if (n.interface_class && (!interface_class || *n.interface_class == *interface_class))
      out.push_back(std::move(n));
  return out;
}

}  // namespace

// Failure is reported as INVALID_HANDLE_VALUE, not null. The nodes are copied into the set at this
// point, so later changes to the machine do not show in it.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, LPCWSTR, HWND, DWORD flags) {
  if (knob_failed("SetupDiGetClassDevs")) return INVALID_HANDLE_VALUE;
  if (!class_guid && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DevInfoSet>();
  if (flags & DIGCF_DEVICEINTERFACE)
    set->nodes = nodes_of_interface((flags & DIGCF_ALLCLASSES) ? nullptr : class_guid);
  else if (flags & DIGCF_ALLCLASSES)
    set->nodes = sim::Machine::get().device_tree();
  return sim::add_handle(std::move(set));
}

// Extending an existing set or naming another machine is refused; a null or empty name stands for
// this one.
HDEVINFO SetupDiGetClassDevsExW(const GUID* class_guid, LPCWSTR enumerator, HWND parent, DWORD flags,
                                HDEVINFO device_info_set, LPCWSTR machine_name, LPVOID) {
  if (device_info_set || (machine_name && *machine_name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return SetupDiGetClassDevsW(class_guid, enumerator, parent, flags);
}

// Starts with no nodes; SetupDiOpenDeviceInfoW and SetupDiOpenDeviceInterfaceW add them one at a
// time.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, HWND) {
  if (knob_failed("SetupDiCreateDeviceInfoList")) return INVALID_HANDLE_VALUE;
  return sim::add_handle(std::make_shared<DevInfoSet>());
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  // The type is checked before closing, so a handle of another kind is not closed through this
  // call.
  if (!set_of(set)) return fail(ERROR_INVALID_HANDLE);
  sim::close_handle(set);
  return TRUE;
}

// Callers count `index` up from 0 until ERROR_NO_MORE_ITEMS; a set of two nodes answers 0 and 1
// and ends at 2.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* dev) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!dev || dev->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  if (index >= s->nodes.size()) return fail(ERROR_NO_MORE_ITEMS);
  fill_device(dev, index);
  return TRUE;
}

// The id is looked up on the machine as it is now, not among the set's nodes. `dev` may be null
// when the caller only wants the device added.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR instance_id, HWND, DWORD, SP_DEVINFO_DATA* dev) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  const std::optional<sim::DeviceNode> n = sim::Machine::get().instance_node(sim::to_utf8(wide(instance_id)));
  if (!n) return fail(ERROR_NO_SUCH_DEVINST);
  const std::size_t index = add_node(*s, *n);
  if (dev) {
    if (dev->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    fill_device(dev, index);
  }
  return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* dev, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               BYTE* buffer, DWORD size, DWORD* required, DWORD) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  std::size_t index = 0;
  const sim::DeviceNode* node = node_of(*s, dev, &index);
  if (!node || !key || !type) return fail(ERROR_INVALID_PARAMETER);
  if (knob_failed("SetupDiGetDeviceProperty")) return FALSE;
  const std::u16string* value = node->property(*key);
  if (!value) return fail(ERROR_NOT_FOUND);
  // The size is in bytes and includes the terminator: a value of 5 characters needs (5 + 1) * 2 =
  // 12. Type and size are stored before the buffer is checked, so a first call without a buffer
  // learns how much to allocate.
  const DWORD need = static_cast<DWORD>((value->size() + 1) * sizeof(WCHAR));
  *type = DEVPROP_TYPE_STRING;
  if (required) *required = need;
  if (!buffer || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, value->c_str(), need);
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* dev, const GUID* interface_class, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !interface_class)
    return fail(ERROR_INVALID_USER_BUFFER);
  if (knob_failed("SetupDiEnumDeviceInterfaces")) return FALSE;
  // `index` counts matching interfaces, not nodes. If nodes 1 and 2 of three match, index 1 skips
  // node 0, passes node 1 with seen at 0 and stops at node 2, storing Reserved 3. A node has at
  // most one interface, so with `dev` given only index 0 can succeed.
  DWORD seen = 0;
  for (std::size_t i = 0; i < s->nodes.size(); ++i) {
    const sim::DeviceNode& n = s->nodes[i];
    if (dev && dev->Reserved != i + 1) continue;
    if (!n.interface_class || !(*n.interface_class == *interface_class)) continue;
    if (seen++ == index) {
      fill_interface(data, n, i);
      return TRUE;
    }
  }
  return fail(ERROR_NO_MORE_ITEMS);
}

// Finds the interface by its path on the machine and adds its node to the set, so that
// SetupDiGetDeviceInterfaceDetailW can then resolve the Reserved stored in `data`.
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, LPCWSTR device_path, DWORD, SP_DEVICE_INTERFACE_DATA* data) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (knob_failed("SetupDiOpenDeviceInterface")) return FALSE;
  const std::optional<sim::DeviceNode> n = sim::Machine::get().interface_node(sim::to_utf8(wide(device_path)));
  if (!n) return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
  const std::size_t index = add_node(*s, *n);
  if (data) {
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    fill_interface(data, s->nodes[index], index);
  }
  return TRUE;
}

BOOL SetupDiDeleteDeviceInterfaceData(HDEVINFO set, SP_DEVICE_INTERFACE_DATA*) {
  return set_of(set) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

// Normally called twice, first for the size and then for the path. `dev` and `required` are filled
// before the buffer is checked, so the first call already names the device even though it ends in
// ERROR_INSUFFICIENT_BUFFER.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size, DWORD* required,
                                      SP_DEVINFO_DATA* dev) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!data || data->Reserved == 0 || data->Reserved > s->nodes.size()) return fail(ERROR_INVALID_PARAMETER);
  if (knob_failed("SetupDiGetDeviceInterfaceDetail")) return FALSE;
  const std::size_t index = data->Reserved - 1;
  const std::u16string path = sim::to_utf16(s->nodes[index].interface_path);
  // Counted from the offset of DevicePath, because sizeof the structure would include its declared
  // characters and padding. A path of 40 characters adds 41 * 2 = 82 bytes to the offset.
  const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                        (path.size() + 1) * sizeof(WCHAR));
  if (dev) {
    if (dev->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    fill_device(dev, index);
  }
  if (required) *required = need;
  if (!detail || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return fail(ERROR_INVALID_USER_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

// Must come before enumerating, inspecting or installing a driver for the device. A second call
// replaces the first list. A type other than SPDIT_COMPATDRIVER stores an empty list, so the
// enumeration ends at once.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD driver_type) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  std::size_t index = 0;
  const sim::DeviceNode* node = node_of(*s, dev, &index);
  if (!node) return fail(ERROR_INVALID_PARAMETER);
  if (knob_failed("SetupDiBuildDriverInfoList")) return FALSE;
  s->drivers[index] = driver_type == SPDIT_COMPATDRIVER ? node->compatible_drivers : std::vector<sim::DriverChoice>{};
  return TRUE;
}

BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD, DWORD index, SP_DRVINFO_DATA_W* driver) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  std::size_t node = 0;
  if (!node_of(*s, dev, &node)) return fail(ERROR_INVALID_PARAMETER);
  // The shorter, older form of the structure ends where DriverDate begins. Both sizes are
  // accepted, and the later fields are written only for the long form, as they would lie beyond
  // the memory of a short one.
  constexpr DWORD kV1Size = offsetof(SP_DRVINFO_DATA_V2_W, DriverDate);
  if (!driver || (driver->cbSize != sizeof(SP_DRVINFO_DATA_V2_W) && driver->cbSize != kV1Size))
    return fail(ERROR_INVALID_USER_BUFFER);
  const auto list = s->drivers.find(node);
  // A list that was never built ends the enumeration just like one that is used up.
  if (list == s->drivers.end() || index >= list->second.size()) return fail(ERROR_NO_MORE_ITEMS);
  const sim::DriverChoice& choice = list->second[index];
  driver->DriverType = SPDIT_COMPATDRIVER;
  // This number is how SetupDiGetDriverInfoDetailW and DiInstallDevice find the choice again.
  driver->Reserved = index + 1;
  copy_wide(driver->Description, LINE_LEN, choice.description);
  copy_wide(driver->MfgName, LINE_LEN, choice.provider);
  copy_wide(driver->ProviderName, LINE_LEN, choice.provider);
  if (driver->cbSize == sizeof(SP_DRVINFO_DATA_V2_W)) {
    driver->DriverDate = FILETIME{};
    driver->DriverVersion = 0x0001000000000000ull;
  }
  return TRUE;
}

BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver,
                                 SP_DRVINFO_DETAIL_DATA_W* detail, DWORD size, DWORD* required) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  std::size_t node = 0;
  if (!node_of(*s, dev, &node) || !driver) return fail(ERROR_INVALID_PARAMETER);
  const auto list = s->drivers.find(node);
  // Reserved is checked against the list as it is now, so a driver record kept after the list was
  // destroyed is refused.
  if (list == s->drivers.end() || driver->Reserved == 0 || driver->Reserved > list->second.size())
    return fail(ERROR_INVALID_PARAMETER);
  if (knob_failed("SetupDiGetDriverInfoDetail")) return FALSE;
  const sim::DriverChoice& choice = list->second[driver->Reserved - 1];
  const std::u16string hardware_id = u"PCI\\CC_010802";
  // The hardware id list ends with two zero characters.
  const DWORD need = static_cast<DWORD>(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) +
                                        (hardware_id.size() + 2) * sizeof(WCHAR));
  if (required) *required = need;
  if (!detail || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W)) return fail(ERROR_INVALID_USER_BUFFER);
  detail->InfDate = FILETIME{};
  detail->CompatIDsOffset = 0;
  detail->CompatIDsLength = 0;
  copy_wide(detail->SectionName, LINE_LEN, u"Install");
  copy_wide(detail->InfFileName, MAX_PATH, choice.inf_file);
  copy_wide(detail->DrvDescription, LINE_LEN, choice.description);
  // Copies the id with its own terminator; the line after it adds the second zero that ends the
  // list.
  std::memcpy(detail->HardwareID, hardware_id.c_str(), (hardware_id.size() + 1) * sizeof(WCHAR));
  detail->HardwareID[hardware_id.size() + 1] = 0;
  return TRUE;
}

// Succeeds even when `dev` names no node or no list was built, so callers can clean up without
// checking first.
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  std::size_t node = 0;
  if (node_of(*s, dev, &node)) s->drivers.erase(node);
  return TRUE;
}

// Installing means making the chosen driver's owner the owner of the device's controller. It needs
// a list built on this set and a driver record from its enumeration; a node without a controller
// id is refused. The set's own copy of the node is not updated.
BOOL DiInstallDevice(HWND, HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver, DWORD,
                     BOOL* need_reboot) {
  auto s = set_of(set);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  std::size_t node_index = 0;
  const sim::DeviceNode* node = node_of(*s, dev, &node_index);
  // With no node found, node_index is still 0 and this lookup is harmless, since !node is tested
  // first below.
  const auto list = s->drivers.find(node_index);
  if (!node || !driver || list == s->drivers.end() || driver->Reserved == 0 ||
      driver->Reserved > list->second.size() || node->controller_id.empty())
    return fail(ERROR_INVALID_PARAMETER);
  // Comes before set_owner, so an injected failure leaves the controller with its old owner.
  if (knob_failed("DiInstallDevice")) return FALSE;
  sim::Machine& machine = sim::Machine::get();
  if (machine.set_owner(node->controller_id, list->second[driver->Reserved - 1].owner) < 0)
    return fail(ERROR_GEN_FAILURE);
  if (need_reboot) *need_reboot = machine.install_needs_reboot() ? TRUE : FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* length, const GUID* interface_class, LPWSTR, ULONG) {
  if (!length || !interface_class) return CR_INVALID_POINTER;
  // Starts at 1 for the zero that closes the list. Active paths of 3 and 5 characters give 1 + 4 +
  // 6 = 11, the length CM_Get_Device_Interface_ListW builds; with no active interface it is 1.
  ULONG chars = 1;
  for (const sim::DeviceNode& n : nodes_of_interface(interface_class))
    if (n.interface_active) chars += static_cast<ULONG>(n.interface_path.size() + 1);
  *length = chars;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(const GUID* interface_class, LPWSTR, LPWSTR buffer, ULONG length, ULONG) {
  if (!buffer || !interface_class) return CR_INVALID_POINTER;
  // The configured number is returned as it is and not set as the last error, so it has to be a
  // CONFIGRET value.
  if (const DWORD e = sim::Machine::get().faults().hit("CM_Get_Device_Interface_List"))
    return static_cast<CONFIGRET>(e);
  std::u16string list;
  for (const sim::DeviceNode& n : nodes_of_interface(interface_class))
    if (n.interface_active) list += sim::to_utf16(n.interface_path) + u'\0';
  list += u'\0';
  // The tree is read anew on each call, so an interface that appeared since the size was asked for
  // can end here. The buffer is untouched then, and the caller can ask for the size again.
  if (list.size() > length) return CR_BUFFER_SMALL;
  std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
  return CR_SUCCESS;
}

}  // namespace plat
