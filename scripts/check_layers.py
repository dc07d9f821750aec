#!/usr/bin/env python3
"""Fails when product code includes a room that layers.txt does not allow.

Prints each offending file, line and include; exits 1 if there is any. Run
from anywhere: paths are taken from the repository root.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = {".h", ".cpp", ".cu", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_table(path):
    rules = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        room, sep, allowed = line.partition(":")
        if not sep:
            sys.exit(f"{path.name}:{number}: expected 'room: allowed ...'")
        rules[room.strip()] = allowed.split()
    return rules


def owner(path, rooms):
    """The longest room holding `path`, or None."""
    best = None
    for room in rooms:
        if (path == room or path.startswith(room + "/")) and (best is None or len(room) > len(best)):
            best = room
    return best


def allows(room, included, rules):
    target = owner(included, [r for r in rules if r != "every"])
    if target is None or target == room:
        return True
    for allowed in rules[room] + rules.get("every", []):
        if included == allowed or target == allowed:
            return True
    return False


def main():
    rules = read_table(ROOT / "layers.txt")
    rooms = [r for r in rules if r != "every"]
    failures = 0
    for file in sorted(ROOT.rglob("*")):
        relative = file.relative_to(ROOT).as_posix()
        if file.suffix not in SOURCES or "/tests/" in f"/{relative}":
            continue
        room = owner(relative, rooms)
        if room is None:
            continue
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and not allows(room, match.group(1), rules):
                print(f"{relative}:{number}: {room} may not include \"{match.group(1)}\"")
                failures += 1
    if failures:
        print(f"{failures} include(s) break layers.txt")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
