// The commands of the machine's control socket, run in the process that
// serves it against its machine and its storage driver; kControlUsage lists
// them. Driver commands are named as the driver names them ("IOCTL_DG_CREATE").
#pragma once

#include "platform/sim/control/control_server.h"

namespace sim {

// One line per command: its words and what it does. The socket's `help`
// answers with it, and `dravo-sim help` prints it without asking a machine.
inline constexpr const char* kControlUsage[] = {
    "list                                   controllers, disks, driver slots, groups, virtual drives",
    "leds                                   every slot port's indicators and NPEM control byte",
    "plug|unplug <controller>               a controller comes back or vanishes",
    "plug <controller> inbox                it comes back as a new device under the OS driver",
    "disk-arrival|disk-removal <disk>       a disk is plugged in or pulled",
    "service stop|pre-shutdown|interrogate  a control to the running service",
    "service power <event>                  a power event (PBT_ number)",
    "power <event>                          a power event to every window and the service",
    "gpu-fault <code>                       the GPU module's kernels stop with that fault",
    "power-cut arm <seed>|lose-all          writes no flush covers are journaled for a power cut",
    "driver-event <kind> <nqn>              a driver event (0-4 or added, removed, reset, error, activity)",
    "fail <command> <nth> <error> [times]   the n-th use of a driver command fails with a Win32 error",
    "                                       (or of a host-file call: file:ReadFile, file:WriteFile,",
    "                                       file:FlushFileBuffers; file:ShortWrite takes at most <error> bytes)",
    "crash <command> <nth>                  the driver's process dies (SIGKILL) at the n-th use, before it runs",
    "slow <command> <ms>                    the command completes late (0 clears)",
    "hold|release <command> [<controller>]  the command (an internal I/O: on that drive) waits until released",
    "hold <command> <controller> <nth>      that drive's internal I/O waits from its n-th from now on",
    "hold-writes <controller> <block>       the drive's writes reaching that block wait (held-writes counts them)",
    "release-writes <controller>            they run; an unplug of the drive releases them too",
    "crash <command> <nth> [<controller>]   the server dies at the n-th use, before it runs (per drive as hold)",
    "uses <command> [<controller>]          the uses of the command that ran so far",
    "facts <nqn> clear|<key>=<value>...     what the NVMe query reports (capacity, queues,",
    "                                       queue-len, mdts, lba-shift, mpsmin, force-dblfwd, pd-slot)",
    "not-ready <nqn> <ms>                   NVMe queries fail with ERROR_NOT_READY meanwhile",
    "io-timeout <ms>                        how long virtual-drive I/O waits for the GPU module",
    "opal <controller> delay <ms>           a TPer's replies come that late",
    "opal <controller> named-values on|off  SyncSession carries named values after the TSN",
    "opal <controller> status start-session|set <status>|clear   forced method statuses",
    "opal <controller> malformed none|length-past-buffer|short-headers|truncated-token",
    "opal <controller> methods|clear-methods   the methods the TPer received",
    "vd-read <dg> <vd> <block> <count> <file>   blocks of 4 KiB into a file",
    "vd-write <dg> <vd> <block> <file>          a file onto the drive (the last block padded with zeros)",
    "vd-verify <dg> <vd> <block> <file>         the drive holds the file's bytes there",
    "vd-flush <dg> <vd>                         the drive's volatile write caches flushed",
    "vd-written <dg> <vd>                       bytes its completed writes took since it started",
    "help                                   these lines",
};

// Runs each request on the process's machine as it is at that moment.
ControlServer::Handler control_commands();

// Starts, once per process, the control socket under the machine's root
// folder; its thread is joined when the process ends. The storage driver
// calls it when its interface is first opened (the server process).
void serve_control_socket();

}  // namespace sim
