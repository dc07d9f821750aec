// sim::Machine: the simulated machine behind the platform calls.
//
// One machine per process, built at first use from the machine file
// (sim::machine_file(): DRAVO_SIM_MACHINE or the built-in default). Its state
// lives under the root folder (sim::root_dir()), so that every process on the
// machine sees the same one:
//   <root>/machine/images/<id>.img   sparse backing image of each disk
//   <root>/machine/state.json         controller owners, plugged-in devices,
//                                     disk attributes and numbers, write caches
// The images are shared byte for byte; the state is changed under a file lock
// (StateStore). What is per process: the NVMe controllers' registers and
// queues, physical memory, fault knobs, volume locks.
//
// In-process tests rebuild the machine from a text and reach every object's
// fault knobs:
//
//   ::setenv("DRAVO_SIM_ROOT", temp_dir, 1);
//   sim::Machine::reset(kMachineYaml, &error);
//   sim::Machine::get().controller("nvme0")->add_media_error(100, 8);
//
// Thread-safe. reset() must not run while a platform call is in progress.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/machine/device_object.h"
#include "platform/sim/machine/device_tree.h"
#include "platform/sim/machine/disk.h"
#include "platform/sim/machine/fault_knobs.h"
#include "platform/sim/machine/machine_config.h"
#include "platform/sim/machine/nvme_controller.h"
#include "platform/sim/machine/pci_bus.h"
#include "platform/sim/machine/shared_changes.h"
#include "platform/sim/machine/state_store.h"

namespace sim {

// A disk's changeable state, shared between processes.
struct DiskState {
  bool present = true;
  bool read_only = false;
  bool offline = false;
  bool read_cache = true;
  bool write_cache = true;
  std::optional<std::uint32_t> number;  // while the disk is visible
};

struct Volume {
  VolumeConfig config;
  std::string guid_path;  // "\\?\Volume{...}\"
};

class Machine : public std::enable_shared_from_this<Machine> {
 public:
  static Machine& get();
  static std::shared_ptr<Machine> current();
  // Replaces the process's machine by one built from `yaml_text` (tests).
  static int reset(std::string_view yaml_text, std::string* error);
  // A machine from a parsed machine file, its state under `root`.
  static std::shared_ptr<Machine> build(const YAML::Node& file, std::string_view source,
                                        const std::filesystem::path& root, std::string* error);
  ~Machine();

  const MachineConfig& config() const { return config_; }
  PciBus& pci() { return pci_; }
  // Machine-wide knobs, named after the call they fail: "SetupDiGetClassDevs",
  // "SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetail",
  // "SetupDiGetDeviceProperty", "SetupDiBuildDriverInfoList",
  // "SetupDiGetDriverInfoDetail", "DiInstallDevice", "CM_Get_Device_Interface_List",
  // "CreatePipe", "CreateProcess", "FSCTL_LOCK_VOLUME", "MoveFileEx",
  // "QueryPerformanceFrequency", "QueryPerformanceCounter", and "file:ReadFile" /
  // "file:WriteFile" / "file:FlushFileBuffers" for reads, writes and flushes of
  // host files (not pipes or devices); "file:ShortWrite", whose value is not an
  // error but the most bytes the write then takes, answering success.
  FaultKnobs& faults() { return faults_; }
  // Driver installations report that a restart is needed.
  void set_install_needs_reboot(bool reboot) { install_needs_reboot_ = reboot; }
  bool install_needs_reboot() const { return install_needs_reboot_; }

  // NVMe controllers.
  const std::vector<std::shared_ptr<NvmeController>>& controllers() const { return controllers_; }
  std::shared_ptr<NvmeController> controller(std::string_view id) const;
  std::shared_ptr<NvmeController> controller_by_nqn(std::string_view nqn) const;
  ControllerOwner owner(std::string_view controller_id);
  // Moves a controller between drivers: its disk appears or vanishes (and the
  // event is queued for the notification hub).
  int set_owner(std::string_view controller_id, ControllerOwner owner);
  bool controller_present(std::string_view controller_id);
  // Plugs a controller in or pulls it (it vanishes from the bus and the tree).
  // Plugged in with an `owner`, it returns as a new device under that driver.
  int set_controller_present(std::string_view controller_id, bool present,
                             std::optional<ControllerOwner> owner = std::nullopt);

  // Disks: those of the machine file, the NVMe namespaces, and added ones.
  std::vector<std::shared_ptr<Disk>> disks() const;
  std::shared_ptr<Disk> disk(std::string_view id) const;
  DiskState disk_state(std::string_view disk_id);
  bool disk_visible(const Disk& disk);
  int set_disk_present(std::string_view disk_id, bool present);
  // Sets the DISK_ATTRIBUTE_* bits of `mask` to those of `attributes`.
  int set_disk_attributes(std::string_view disk_id, std::uint64_t mask, std::uint64_t attributes);
  int set_disk_cache(std::string_view disk_id, bool read_cache, bool write_cache);
  // A disk another part of the machine exports (the storage driver's virtual
  // drives); it arrives at once.
  int add_disk(std::shared_ptr<Disk> disk);
  int remove_disk(std::string_view disk_id);

  const std::vector<Volume>& volumes() const { return volumes_; }
  // Volume locks (FSCTL_LOCK_VOLUME): held by one open handle at a time.
  bool lock_volume(const std::string& guid_path, const void* holder);
  void unlock_volume(const std::string& guid_path, const void* holder);
  // FSCTL_DISMOUNT_VOLUME requests this process made on a volume.
  void count_dismount(const std::string& guid_path);
  int dismount_count(const std::string& guid_path);
  // Knobs of an object's device interface: an inactive one is enumerated
  // without SPINT_ACTIVE and cannot be opened. The id is a controller's, a
  // disk's, or "storage_driver".
  void set_interface_active(std::string_view id, bool active);

  // The tree as it is now.
  std::vector<DeviceNode> device_tree();
  // The node with that device interface path, case ignored (as the tree has it now).
  std::optional<DeviceNode> interface_node(std::string_view path);
  // The node of that device instance, case ignored.
  std::optional<DeviceNode> instance_node(std::string_view instance_id);
  // The device a path names, bound to a new handle; null with `error` set when
  // the path is a device path of nothing, null with ERROR_SUCCESS when it is
  // not a device path at all (a file).
  std::shared_ptr<DeviceObject> open_device(std::string_view path, plat::DWORD access,
                                            plat::DWORD* error);
  // The storage driver's device object; until one is attached its interface
  // answers ERROR_INVALID_FUNCTION to every request. A machine whose file has
  // the storage driver gets the stand-in (platform/sim/driver/) when it is built.
  void attach_storage_driver(std::shared_ptr<DeviceObject> driver);
  std::shared_ptr<DeviceObject> storage_driver() const;
  // Told, on the changing thread and without a machine lock held, after a
  // controller changed its owner or was plugged in or pulled, what it became
  // (the storage driver learns which controllers it holds). A change another
  // process made arrives on the notification hub's thread.
  void set_controller_observer(std::function<void(const ControllerChange&)> observer);

  // Takes over the changes other processes wrote since the last call: their
  // controllers are plugged in or pulled here too and the observer told, their
  // disks arrive or leave (events queued). `from_now` only skips to the latest.
  void follow_shared_changes(bool from_now);

  // Command lines handed to the command interpreter, in order.
  std::vector<std::string> command_log();
  void record_command(std::string command_line);

 private:
  Machine(MachineConfig config, const std::filesystem::path& root);
  int build_parts(std::string* error);
  void build_pci();
  std::shared_ptr<Disk> nvme_disk(const std::shared_ptr<NvmeController>& controller);
  // Runs `change` on the shared state, renumbers the disks, records what the
  // `controller_ids` and every disk whose visibility changed became, for the
  // other processes, and applies that record here.
  int change_state(const std::function<void(nlohmann::json&)>& change,
                   const std::vector<std::string>& controller_ids = {});
  // The controllers' models and the observer follow the record; its disks'
  // arrivals and removals are queued.
  void apply(const ChangeRecord& record);
  void tell_controller_observer(const ControllerChange& change);
  bool visible_in(const nlohmann::json& doc, const Disk& disk) const;
  void renumber(nlohmann::json& doc) const;
  bool interface_active(std::string_view id);
  // Accepts a node by its instance id and interface path (empty without one).
  using NodeFilter = std::function<bool(std::string_view instance_id, std::string_view interface_path)>;
  // The tree's nodes `wanted` accepts, in tree order; the first only, with `first_only`.
  std::vector<DeviceNode> select_nodes(const NodeFilter& wanted, bool first_only);
  std::optional<DeviceNode> first_node(const NodeFilter& wanted);

  const MachineConfig config_;
  const std::filesystem::path folder_;
  StateStore state_;
  PciBus pci_;
  FaultKnobs faults_;
  std::atomic<bool> install_needs_reboot_{false};
  std::vector<std::shared_ptr<NvmeController>> controllers_;  // fixed after build
  std::vector<std::shared_ptr<Disk>> nvme_disks_;             // same order as controllers_
  std::vector<ControllerNodeNames> controller_names_;         // same order as controllers_
  std::vector<std::shared_ptr<Disk>> file_disks_;             // fixed after build
  std::vector<Volume> volumes_;                               // fixed after build

  mutable AnnotatedMutex mutex_;
  std::vector<std::shared_ptr<Disk>> added_disks_ DRAVO_GUARDED_BY(mutex_);
  std::vector<std::string> inactive_interfaces_ DRAVO_GUARDED_BY(mutex_);
  std::shared_ptr<DeviceObject> storage_driver_ DRAVO_GUARDED_BY(mutex_);
  std::function<void(const ControllerChange&)> controller_observer_ DRAVO_GUARDED_BY(mutex_);
  const std::string writer_;  // names this machine's records in the shared state
  AnnotatedMutex follow_mutex_;
  std::uint64_t followed_ DRAVO_GUARDED_BY(follow_mutex_) = 0;
  std::vector<std::string> command_log_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::string, const void*> volume_locks_ DRAVO_GUARDED_BY(mutex_);
  std::map<std::string, int> dismounts_ DRAVO_GUARDED_BY(mutex_);
};

}  // namespace sim
