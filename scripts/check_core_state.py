#!/usr/bin/env python3
"""Fails when a class of server/core keeps another object's pointer by reference.

The rule: no data member declared in a header of server/core (its tests
aside) has a reference-to-pointer type: `X*&`, `X* const&`, or a reference,
const or not, to a smart pointer (`std::shared_ptr<X>`, `std::unique_ptr<X>`,
`std::weak_ptr<X>`, or an alias ending in `Ptr`). Such a member sees a new
value only because it aliases the owner's member; a class holds the pointer
by value or the owner object itself. Parameters are not members: a line
whose declaration holds a parenthesis is skipped.

Prints each offending file, line and declaration; exits 1 if there is any.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORE = ROOT / "server" / "core"
POINTER = r"(?:\*\s*(?:const\s*)?|(?:std::(?:shared|unique|weak)_ptr<[^;]*>|\w*Ptr)\s*(?:const\s*)?)"
MEMBER = re.compile(r"^\s*(?:const\s+)?[\w:<>,\s*]*?" + POINTER + r"&\s*\w+\s*(?:DRAVO_\w+\([^)]*\)\s*)?;")


def offences(path):
    for number, line in enumerate(path.read_text().splitlines(), 1):
        code = line.split("//", 1)[0]
        if MEMBER.match(code):
            yield number, code.strip()


def main():
    found = 0
    for path in sorted(CORE.glob("*.h")):
        for number, code in offences(path):
            print(f"{path.relative_to(ROOT)}:{number}: reference to a pointer member: {code}")
            found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
