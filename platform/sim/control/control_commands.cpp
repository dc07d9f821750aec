/*
 * Carries out the text commands that steer the simulated machine while a program runs on it. A
 * request arrives as words; the handler looks the first one up in a table, takes hold of the
 * current machine and storage driver, and calls the command with both, the words and a list for
 * output lines. Commands check their words first, then act on the machine, the driver's fault
 * knobs, a virtual drive or the device event queue. A bad request is thrown as a Refusal and
 * caught in the handler, which returns its text; an empty return means success. The socket server
 * that feeds the handler is started once per process.
 */
#include "platform/sim/control/control_commands.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "platform/annotated_mutex.h"
#include "platform/sim/control/service_controls.h"
#include "platform/sim/device_events.h"
#include "platform/sim/driver/command_codes.h"
#include "platform/sim/driver/storage_driver.h"
#include "platform/sim/gpu/gpu.h"
#include "platform/sim/machine/machine.h"
#include "platform/sim/machine/power_cut.h"
#include "platform/sim/sim_root.h"
#include <cerrno>

namespace sim {
namespace {

using Words = std::vector<std::string>;
using Lines = std::vector<std::string>;

constexpr std::uint64_t kBlock = driver::VirtualDrive::kBlock;
// The largest piece vd_io hands to the drive in one transfer: 256 blocks.
constexpr std::uint64_t kChunk = 256 * kBlock;

// Holds plain references, so it is valid only while the handler that built it keeps its shared
// pointers to the machine and the driver.
struct Context {
  Machine& machine;
  StorageDriver& driver;
};

// Thrown inside a command for a bad request; the text becomes the error line.
struct Refusal {
  std::string why;
};

// Reads an unsigned 64-bit number, decimal or, after a lower-case "0x", hexadecimal: "16" and
// "0x10" both give 16, and "010" is ten since there is no octal. Empty text, a sign, a bare "0x"
// and a value past 64 bits are refused. Callers that need a narrower type cast the result
// themselves.
std::uint64_t number(const std::string& text) {
  std::uint64_t value = 0;
  const int base = text.rfind("0x", 0) == 0 ? 16 : 10;
  const char* first = text.data() + (base == 16 ? 2 : 0);
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value, base);
  // Comparing the end with the end of the text refuses trailing characters, so "12ms" is an error
  // and not 12.
  if (ec != std::errc() || end != text.data() + text.size() || first == end)
    throw Refusal{"not a number: '" + text + "'"};
  return value;
}

// The count includes the command word itself, so "vd-flush <dg> <vd>" needs 3. Handlers call this
// before they index into the words.
void need(const Words& w, std::size_t count, const char* usage) {
  if (w.size() != count) throw Refusal{std::string("usage: ") + usage};
}

// Hands the name back unchanged once the driver's command table knows it, so that a call can check
// and pass it in one expression. A misspelt name is refused here and does not become a knob that
// never fires.
std::string driver_command(const std::string& name) {
  if (!driver::command_code(name)) throw Refusal{"no driver command '" + name + "'"};
  return name;
}

// The machine's knobs of host-file calls, which `fail` arms beside the driver's
// commands: a test fails the running server's writes of dravo.conf with them.
const std::set<std::string> kHostFileKnobs = {"file:ReadFile", "file:WriteFile", "file:ShortWrite",
                                              "file:FlushFileBuffers"};

// The driver command w[1], or with a controller at w[at] its internal I/O on
// that drive alone ("IOCTL_PCI_INTERNAL_IO nvme2"), as the driver names it.
std::string call_named(Context& c, const Words& w, std::size_t at) {
  const std::string command = driver_command(w[1]);
  // The position differs by command: "uses" and "hold" take the controller at word 2, while
  // "crash" has its count there and takes the controller at word 3. With no word at that position
  // the plain command name is meant, for whichever drive it concerns.
  if (w.size() <= at) return command;
  if (command != "IOCTL_PCI_INTERNAL_IO") throw Refusal{"only IOCTL_PCI_INTERNAL_IO is counted per drive"};
  if (!c.machine.controller(w[at])) throw Refusal{"no controller '" + w[at] + "'"};
  return command + " " + w[at];
}

const char* yes(bool b) { return b ? "yes" : "no"; }

// Prints the machine's side first (controllers, disks), then the driver's side (slots, drive
// groups, virtual drives). The driver's lines come from a single state() result, so they describe
// the same moment as far as that call does; the machine's lines are asked for one by one.
void list(Context& c, const Words&, Lines& out) {
  for (const auto& ctrl : c.machine.controllers()) {
    const std::string& id = ctrl->config().id;
    out.push_back("controller " + id + " nqn=" + ctrl->nqn() +
                  " owner=" + std::string(owner_name(c.machine.owner(id))) +
                  " present=" + yes(c.machine.controller_present(id)));
  }
  for (const auto& d : c.machine.disks()) {
    const DiskState s = c.machine.disk_state(d->id());
    // A disk without a number prints "-", which keeps the field in place for whoever parses the
    // line.
    out.push_back("disk " + d->id() + " number=" + (s.number ? std::to_string(*s.number) : "-") +
                  " visible=" + yes(c.machine.disk_visible(*d)) + " path=" + d->interface_path());
  }
  const DriverState s = c.driver.state();
  for (const auto& slot : s.slots)
    out.push_back("slot " + std::to_string(slot.slot) + " " + slot.kind + " " + slot.name +
                  " dg=" + std::to_string(slot.dg_id) + " forwarding=" + yes(slot.forwarding));
  for (const auto& g : s.groups) {
    std::string members;
    // Builds a comma-separated list of slot:state pairs; members in slots 0 and 1, both in state
    // 2, print as "0:2,1:2". A group without members prints nothing after "members=".
    for (const auto& m : g.members)
      members += (members.empty() ? "" : ",") + std::to_string(m.slot) + ":" + std::to_string(m.state);
    out.push_back("dg " + std::to_string(g.dg_id) + " mode=" + std::to_string(g.raid_mode) +
                  " state=" + std::to_string(g.state_code) + " blocks=" + std::to_string(g.size_blocks) +
                  " read-only=" + yes(g.read_only) + " members=" + members +
                  " cpu-queues=" + std::to_string(g.cpu_queues));
  }
  for (const auto& v : s.vds)
    out.push_back("vd " + std::to_string(v.dg_id) + "." + std::to_string(v.vd_id) + " nqn=" + v.nqn +
                  " offset=" + std::to_string(v.offset_blocks) + " blocks=" + std::to_string(v.size_blocks) +
                  " ready=" + yes(v.ready) + " disk=" + v.disk_id);
}

// One line per slot port: its location, slot number, indicators and NPEM control byte.
void leds(Context& c, const Words&, Lines& out) {
  // Controllers can share a port, and the set of packed locations gives each port one line, in
  // ascending packed order.
  std::set<std::uint64_t> ports;
  for (const auto& ctrl : c.machine.controllers()) ports.insert(ctrl->config().port.packed());
  for (std::uint64_t port : ports) {
    const pci::SlotLeds leds = pci::read_slot_leds(c.machine.pci(), port);
    // The "-" stays when the port reports no NPEM control value. A byte needs five characters with
    // the terminator ("0x1f"), and snprintf is bounded by the buffer.
    char npem[8] = "-";
    if (leds.npem_control) std::snprintf(npem, sizeof npem, "0x%02x", *leds.npem_control);
    out.push_back("port " + PciLocation::unpack(port).text() + " slot=" +
                  std::to_string(leds.slot_number) + " power=" + leds.power +
                  " attention=" + leds.attention + " npem=" + npem);
  }
}

// Finds a controller or refuses the command, so the result is never null. Some callers drop the
// result and use the call only as a check that the id exists.
std::shared_ptr<NvmeController> controller_of(Context& c, const std::string& id) {
  auto controller = c.machine.controller(id);
  if (!controller) throw Refusal{"no controller '" + id + "'"};
  return controller;
}

// plug <controller> [inbox]: back under the driver it had, or as a new device
// under the operating system's.
void plug(Context& c, const Words& w, Lines&) {
  // With two words the controller returns without an owner being named; with "inbox" it is handed
  // to ControllerOwner::Inbox.
  if (!(w.size() == 2 || (w.size() == 3 && w[2] == "inbox"))) throw Refusal{"usage: plug <controller> [inbox]"};
  controller_of(c, w[1]);
  if (w.size() == 2) {
    c.machine.set_controller_present(w[1], true);
    return;
  }
  // The owner is given only on arrival, so a controller that is already present has to be
  // unplugged before it can come back as an inbox device.
  if (c.machine.controller_present(w[1])) throw Refusal{"controller '" + w[1] + "' is plugged in"};
  c.machine.set_controller_present(w[1], true, ControllerOwner::Inbox);
}

void unplug(Context& c, const Words& w, Lines&) {
  need(w, 2, "unplug <controller>");
  controller_of(c, w[1]);
  c.machine.set_controller_present(w[1], false);
}

void disk_presence(Context& c, const Words& w, bool present) {
  need(w, 2, "disk-arrival|disk-removal <disk>");
  // Only -ENOENT turns into an error line.
  if (c.machine.set_disk_present(w[1], present) == -ENOENT)
    throw Refusal{"no disk '" + w[1] +
                  "' that can be plugged (a namespace comes and goes with its controller)"};
}

void service(Context&, const Words& w, Lines&) {
  // An empty string from send_service_control means the control went through; other text is the
  // reason and becomes the error line.
  if (std::string why = send_service_control(w); !why.empty()) throw Refusal{why};
}

// power <event>: the platform's power event code, to every window and to a
// service that accepts power events.
void power(Context&, const Words& w, Lines&) {
  need(w, 2, "power <event>");
  DeviceEvent event{};
  event.kind = DeviceEvent::Kind::Power;
  event.power_event = static_cast<std::uint32_t>(number(w[1]));
  post_device_event(std::move(event));
}

void gpu_fault(Context&, const Words& w, Lines&) {
  need(w, 2, "gpu-fault <code>");
  gpu().inject_kernel_fault(static_cast<int>(number(w[1])));
}

void driver_event(Context&, const Words& w, Lines&) {
  need(w, 3, "driver-event <kind> <nqn>");
  static const std::map<std::string, std::uint32_t> kinds = {{"added", driver::kDriveAdded},
                                                             {"removed", driver::kDriveRemoved},
                                                             {"reset", driver::kDriveReset},
                                                             {"error", driver::kDriveError},
                                                             {"activity", driver::kIoActivity}};
  // A word that is not one of the five names is read as a numeric event code, which lets a test
  // post kinds the table does not name. A misspelt name therefore fails as "not a number".
  const auto named = kinds.find(w[1]);
  DeviceEvent event{};
  event.kind = DeviceEvent::Kind::DriverCustom;
  event.custom_kind = named != kinds.end() ? named->second : static_cast<std::uint32_t>(number(w[1]));
  event.nqn = w[2];
  post_device_event(std::move(event));
}

// Edits the facts the driver reports for one controller. With "clear" a default-constructed record
// is stored; otherwise the stored facts are fetched and only the named keys change, so successive
// calls add up.
void facts(Context& c, const Words& w, Lines&) {
  if (w.size() < 3) throw Refusal{"usage: facts <nqn> clear|<key>=<value>..."};
  driver::ControllerFacts f;
  if (!(w.size() == 3 && w[2] == "clear")) {
    f = c.driver.knobs().facts(w[1]);
    for (std::size_t i = 2; i < w.size(); ++i) {
      const std::size_t eq = w[i].find('=');
      const std::string key = w[i].substr(0, eq);
      // A word without "=" is passed on as empty text and refused as not a number, before its key
      // is looked at. For "mdts=32" the key is "mdts" and the value 32.
      const std::uint64_t v = number(eq == std::string::npos ? "" : w[i].substr(eq + 1));
      const auto u16 = static_cast<std::uint16_t>(v);
      if (key == "capacity")
        f.capacity_sectors = v;
      else if (key == "queues")
        f.io_queues = static_cast<std::int32_t>(v);
      else if (key == "queue-len")
        f.queue_len = u16;
      else if (key == "mdts")
        f.mdts_pages = u16;
      else if (key == "lba-shift")
        f.lba_shift = u16;
      else if (key == "mpsmin")
        f.mpsmin = u16;
      else if (key == "force-dblfwd")
        f.force_dblfwd = u16;
      else if (key == "pd-slot")
        f.pd_slot = static_cast<std::uint32_t>(v);
      else
        throw Refusal{"no controller fact '" + key + "'"};
    }
  }
  // Stored once, after all words were parsed: a bad key or value in the middle of the list leaves
  // the earlier facts as they were.
  c.driver.knobs().set_facts(w[1], f);
}

// Looks up the drive named by words 1 and 2, the group and the drive within it. Every vd- command
// puts them there, and a null result is refused, so callers can use the pointer at once.
std::shared_ptr<driver::VirtualDrive> vd_of(Context& c, const Words& w) {
  auto vd = c.driver.virtual_drive(static_cast<std::uint32_t>(number(w[1])),
                                   static_cast<std::uint32_t>(number(w[2])));
  if (!vd) throw Refusal{"no started virtual drive " + w[1] + "." + w[2]};
  return vd;
}

// Moves the whole buffer to or from the drive, with the offset and the buffer size both in bytes
// and whole blocks, as the callers prepare them. 600 blocks go as pieces of 256, 256 and 88; an
// empty buffer makes no transfer at all. A failure stops the loop, and pieces already written stay
// on the drive.
void vd_io(driver::VirtualDrive& vd, bool write, std::uint64_t offset, std::string& data) {
  for (std::uint64_t done = 0; done < data.size(); done += kChunk) {
    iovec v{data.data() + done, std::min<std::uint64_t>(kChunk, data.size() - done)};
    // A non-zero result is the error code. The message names the first block of the failed piece,
    // not the exact block: starting at block 10, a failure in the second piece reports block 266.
    if (const plat::DWORD e = vd.transfer(write, offset + done, &v, 1))
      throw Refusal{std::string(write ? "write" : "read") + " at block " +
                    std::to_string((offset + done) / kBlock) + " failed: " + std::to_string(e)};
  }
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refusal{"cannot read " + path};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void vd_read(Context& c, const Words& w, Lines&) {
  need(w, 6, "vd-read <dg> <vd> <block> <count> <file>");
  auto vd = vd_of(c, w);
  std::string data(number(w[4]) * kBlock, '\0');
  vd_io(*vd, false, number(w[3]) * kBlock, data);
  // Opened only after the drive was read, because opening truncates: a failed read leaves an
  // existing file untouched. If the open fails, the write below fails too and is reported there.
  std::ofstream out(w[5], std::ios::binary | std::ios::trunc);
  if (!out.write(data.data(), static_cast<std::streamsize>(data.size())))
    throw Refusal{"cannot write " + w[5]};
}

void vd_write(Context& c, const Words& w, Lines&) {
  need(w, 5, "vd-write <dg> <vd> <block> <file>");
  auto vd = vd_of(c, w);
  std::string data = file_bytes(w[4]);
  // Rounds up to whole blocks and fills with zeros, so a file one byte longer than a block writes
  // two blocks and the rest of the second is overwritten with zeros. An empty file stays empty and
  // writes nothing. The data is not flushed here; vd-flush does that.
  data.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
  vd_io(*vd, true, number(w[3]) * kBlock, data);
}

void vd_verify(Context& c, const Words& w, Lines& out) {
  need(w, 5, "vd-verify <dg> <vd> <block> <file>");
  auto vd = vd_of(c, w);
  const std::string expected = file_bytes(w[4]);
  std::string data((expected.size() + kBlock - 1) / kBlock * kBlock, '\0');
  vd_io(*vd, false, number(w[3]) * kBlock, data);
  // Only the file's own length is compared. The drive was read in whole blocks, so what follows
  // the file's end in the last block is ignored, and the first differing byte ends the check.
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (data[i] != expected[i]) throw Refusal{"the drive differs from the file at byte " + std::to_string(i)};
  out.push_back(std::to_string(expected.size()) + " bytes match");
}

void vd_written(Context& c, const Words& w, Lines& out) {
  need(w, 3, "vd-written <dg> <vd>");
  out.push_back(std::to_string(vd_of(c, w)->bytes_written()));
}

// The drive's volatile write caches flushed: what a write must be followed by
// to be kept across a power loss or a crash.
void vd_flush(Context& c, const Words& w, Lines&) {
  need(w, 3, "vd-flush <dg> <vd>");
  if (const plat::DWORD e = vd_of(c, w)->flush()) throw Refusal{"flush failed: " + std::to_string(e)};
}

// opal <controller> delay <ms> | named-values on|off | status start-session|set <status>|clear
//      | malformed none|length-past-buffer|short-headers|truncated-token | methods | clear-methods
void opal(Context& c, const Words& w, Lines& out) {
  constexpr const char* kUsage =
      "usage: opal <controller> delay <ms> | named-values on|off | status start-session|set <status>|clear"
      " | malformed none|length-past-buffer|short-headers|truncated-token | methods | clear-methods";
  if (w.size() < 3) throw Refusal{kUsage};
  const auto controller = controller_of(c, w[1]);
  OpalTper* tper = controller->tper();
  if (!tper) throw Refusal{"controller '" + w[1] + "' has no TPer"};
  // A copy is changed and written back at the end, so each call alters one setting, keeps the
  // others, and leaves the TPer as it was when the request is refused. The two method commands
  // return early because they touch no knobs.
  OpalTper::Knobs knobs = tper->knobs();
  const std::string& what = w[2];
  if (what == "methods" && w.size() == 3) {
    for (const std::string& m : tper->methods()) out.push_back(m);
    return;
  }
  if (what == "clear-methods" && w.size() == 3) {
    tper->clear_methods();
    return;
  }
  if (what == "delay" && w.size() == 4) {
    knobs.reply_delay = std::chrono::milliseconds(number(w[3]));
  } else if (what == "named-values" && w.size() == 4 && (w[3] == "on" || w[3] == "off")) {
    knobs.sync_named_values = w[3] == "on";
  } else if (what == "status" && w.size() == 4 && w[3] == "clear") {
    // Clears both forced statuses together; there is no form that clears just one.
    knobs.start_session_status = knobs.set_status = std::nullopt;
  } else if (what == "status" && w.size() == 5 && (w[3] == "start-session" || w[3] == "set")) {
    const std::uint64_t status = number(w[4]);
    // Checked before the cast to a byte, which would otherwise turn 256 into 0.
    if (status > 0xFF) throw Refusal{"a method status is 0 to 255"};
    (w[3] == "set" ? knobs.set_status : knobs.start_session_status) = static_cast<std::uint8_t>(status);
  } else if (what == "malformed" && w.size() == 4) {
    static const std::map<std::string, OpalTper::Malformed> kinds = {
        {"none", OpalTper::Malformed::None},
        {"length-past-buffer", OpalTper::Malformed::LengthPastBuffer},
        {"short-headers", OpalTper::Malformed::ShortHeaders},
        {"truncated-token", OpalTper::Malformed::TruncatedToken}};
    const auto kind = kinds.find(w[3]);
    if (kind == kinds.end()) throw Refusal{kUsage};
    knobs.malformed = kind->second;
  } else {
    throw Refusal{kUsage};
  }
  tper->set_knobs(knobs);
}

// The process serving the socket journals what a power cut may lose from now
// on; `dravo-sim power-cut` cuts it.
void power_cut(Context&, const Words& w, Lines&) {
  // A wrong word count, a word other than "arm" and a seed that does not parse all end in an empty
  // optional, so one usage line answers them all.
  const std::optional<std::uint64_t> seed = w.size() == 3 && w[1] == "arm" ? parse_power_cut_seed(w[2]) : std::nullopt;
  if (!seed) throw Refusal{"usage: power-cut arm <seed>|lose-all"};
  if (PowerCut::get().arm(root_dir(), *seed) < 0) throw Refusal{"cannot start the power-cut journal"};
}

using Command = std::function<void(Context&, const Words&, Lines&)>;

// Built on the first call and shared afterwards. Each entry has the same signature, so commands
// that need only a line or two stand here as lambdas. A new command needs an entry here to be
// reachable.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"list", list},
      {"leds", leds},
      {"plug", plug},
      {"unplug", unplug},
      {"disk-arrival", [](Context& c, const Words& w, Lines&) { disk_presence(c, w, true); }},
      {"disk-removal", [](Context& c, const Words& w, Lines&) { disk_presence(c, w, false); }},
      {"service", service},
      {"driver-event", driver_event},
      {"power", power},
      {"gpu-fault", gpu_fault},
      {"power-cut", power_cut},
      {"fail",
       [](Context& c, const Words& w, Lines&) {
         if (w.size() != 4 && w.size() != 5) throw Refusal{"usage: fail <command> <nth> <error> [times]"};
         // Chooses which set of knobs is armed: the machine's for host-file calls, the driver's
         // for its commands. "fail file:WriteFile 2 5" goes to the machine, with nth 2, error 5
         // and the default of one time. Only driver commands are checked against the command
         // table, since the host-file names are not in it.
         const bool host_file = kHostFileKnobs.count(w[1]) > 0;
         FaultKnobs& knobs = host_file ? c.machine.faults() : c.driver.knobs().failures();
         knobs.fail_nth(host_file ? w[1] : driver_command(w[1]),
                        static_cast<unsigned>(number(w[2])), static_cast<std::uint32_t>(number(w[3])),
                        w.size() == 5 ? static_cast<unsigned>(number(w[4])) : 1);
       }},
      {"crash",
       [](Context& c, const Words& w, Lines&) {
         if (w.size() != 3 && w.size() != 4) throw Refusal{"usage: crash <command> <nth> [<controller>]"};
         // Uses the same counting knobs as "fail", but in a separate set kept for crashes. The 1
         // sits where "fail" passes its error.
         c.driver.knobs().crashes().fail_nth(call_named(c, w, 3), static_cast<unsigned>(number(w[2])), 1);
       }},
      {"uses",
       [](Context& c, const Words& w, Lines& out) {
         if (w.size() != 2 && w.size() != 3) throw Refusal{"usage: uses <command> [<controller>]"};
         out.push_back(std::to_string(c.driver.uses(call_named(c, w, 2))));
       }},
      {"slow",
       [](Context& c, const Words& w, Lines&) {
         need(w, 3, "slow <command> <ms>");
         c.driver.knobs().set_delay(driver_command(w[1]), std::chrono::milliseconds(number(w[2])));
       }},
      {"hold",
       [](Context& c, const Words& w, Lines&) {
         if (w.size() < 2 || w.size() > 4) throw Refusal{"usage: hold <command> [<controller> [<nth>]]"};
         // The count can only follow a controller, so the four-word form always names
         // IOCTL_PCI_INTERNAL_IO; call_named refuses other commands there.
         if (w.size() == 4)
           c.driver.hold_from(call_named(c, w, 2), static_cast<unsigned>(number(w[3])));
         else
           c.driver.hold(call_named(c, w, 2));
       }},
      {"release",
       [](Context& c, const Words& w, Lines&) {
         if (w.size() != 2 && w.size() != 3) throw Refusal{"usage: release <command> [<controller>]"};
         // Has to name the call as "hold" did, controller included, because call_named builds the
         // text that the driver is given.
         c.driver.release(call_named(c, w, 2));
       }},
      {"hold-writes",
       [](Context& c, const Words& w, Lines&) {
         need(w, 3, "hold-writes <controller> <block>");
         controller_of(c, w[1])->hold_writes_from(number(w[2]));
       }},
      {"release-writes",
       [](Context& c, const Words& w, Lines&) {
         need(w, 2, "release-writes <controller>");
         controller_of(c, w[1])->release_writes();
       }},
      {"held-writes",
       [](Context& c, const Words& w, Lines& out) {
         need(w, 2, "held-writes <controller>");
         out.push_back(std::to_string(controller_of(c, w[1])->held_commands()));
       }},
      {"facts", facts},
      {"not-ready",
       [](Context& c, const Words& w, Lines&) {
         need(w, 3, "not-ready <nqn> <ms>");
         c.driver.knobs().set_not_ready(w[1], std::chrono::milliseconds(number(w[2])));
       }},
      {"io-timeout",
       [](Context& c, const Words& w, Lines&) {
         need(w, 2, "io-timeout <ms>");
         c.driver.knobs().set_io_timeout(std::chrono::milliseconds(number(w[1])));
       }},
      {"opal", opal},
      {"vd-read", vd_read},
      {"vd-write", vd_write},
      {"vd-written", vd_written},
      {"vd-verify", vd_verify},
      {"vd-flush", vd_flush},
      {"help",
       [](Context&, const Words&, Lines& out) {
         for (const char* line : kControlUsage) out.push_back(line);
       }},
  };
  return table;
}

}  // namespace

// The words must not be empty, as the first is read without a check. Lines a command added before
// it was refused remain in the output list.
ControlServer::Handler control_commands() {
  return [](const Words& words, Lines& out) -> std::string {
    const auto command = commands().find(words[0]);
    if (command == commands().end()) return "unknown command '" + words[0] + "' (help lists them)";
    // Both shared pointers are held until the command returns, which keeps the objects behind the
    // Context references alive even if the machine is replaced meanwhile.
    const std::shared_ptr<Machine> machine = Machine::current();
    const std::shared_ptr<StorageDriver> driver = storage_driver();
    if (!driver) return "the machine has no storage driver";
    Context context{*machine, *driver};
    try {
      command->second(context, words, out);
    } catch (const Refusal& refusal) {
      return refusal.why;
    }
    return {};
  };
}

// Can be called repeatedly and from several threads: the lock lets one caller start the server,
// and later calls find it and return. A failed start is only printed, so the program runs on
// without a control socket, and since the pointer stays null the next call tries again.
void serve_control_socket() {
  // Declared before the server so that it is destroyed after it at exit.
  static AnnotatedMutex mutex;
  static std::unique_ptr<ControlServer> server DRAVO_GUARDED_BY(mutex);  // joined at exit
  AnnotatedLock lock(mutex);
  if (server) return;
  std::string error;
  server = ControlServer::start(root_dir(), control_commands(), &error);
  if (!server) std::fprintf(stderr, "simulated machine: no control socket: %s\n", error.c_str());
}

}  // namespace sim
