#!/usr/bin/env python3
"""Fails when a class of server/core holds a reference into another object's state.

The rule: a data member declared in a header of server/core (its tests
aside) whose type is a reference must refer to one of the owner objects
named in OWNERS below: the inventory, the save, the GPU thread, the lock and
the other objects that own and guard their state behind named calls. Any
other reference member fails: to a map, a list, a set, the record, a flag,
a plain value, and above all to a pointer (`X*&`, `X* const&`) or a smart
pointer (`std::shared_ptr<X>&`, `...Ptr&`), which sees a new value only by
aliasing its owner's member. A class holds such state by value, or holds
its owner. Parameters are not members: a line whose declaration holds a
parenthesis (other than a lock annotation) is not a member.

Prints each offending file, line and declaration; exits 1 if there is any.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORE = ROOT / "server" / "core"
OWNERS = {
    "ServiceInventory", "ConfigCommit", "GpuThread", "ServiceMutex", "ServicePlatform",
    "ServiceReadiness", "PdRoster", "HealthChecks", "DriveHotplug",
    "CCManager", "DravoLedManager", "ResourceUpdateNotifier", "RollbackList",
}
MEMBER = re.compile(r"^\s*(?:const\s+)?(?P<type>[\w:<>,\s*]+?)\s*(?:const\s*)?&\s*\w+\s*"
                    r"(?:DRAVO_\w+\([^)]*\)\s*)?;")


def offences(path):
    for number, line in enumerate(path.read_text().splitlines(), 1):
        code = line.split("//", 1)[0]
        match = MEMBER.match(code)
        if match and match.group("type").strip() not in OWNERS:
            yield number, code.strip()


def main():
    found = 0
    for path in sorted(CORE.glob("*.h")):
        for number, code in offences(path):
            print(f"{path.relative_to(ROOT)}:{number}: reference member to no owner object: {code}")
            found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
