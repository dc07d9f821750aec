#!/usr/bin/env python3
"""Groups ThreadSanitizer reports by the top frames of their stacks.

    scripts/tsan_groups.py [-n FRAMES] FILE...

FILE: a ctest log (build-tsan/Testing/Temporary/LastTest.log) or the files of
a run with TSAN_OPTIONS=log_path=DIR/t. One group a line, most reported first:
the count, the kind, then for each stack (the access and the one it races
with, or where each lock was taken) its top frames outside the system's headers.
"""
import argparse
import collections
import re

FRAME = re.compile(r'^\s+#\d+ (.*) (\S+?:\d+)(?::\d+)? \(')
HEAD = re.compile(r'^  ((?:Read|Write|Atomic|Previous)[a-z ]*?|Mutex \S+ acquired here)(?: of size| while|:)')
KIND = re.compile(r'WARNING: ThreadSanitizer: ([^(\n]+)')


def reports(text):
    for block in text.split('==================\n'):
        if 'WARNING: ThreadSanitizer:' in block:
            yield block


def function_name(text):
    return re.sub(r'\(.*', '', text).strip().split(' ')[-1]


def group_key(block, frames):
    stacks, current = [], None
    for line in block.splitlines():
        head = HEAD.match(line)
        if head:
            current = [re.sub(r' M\d+ .*', '', head.group(1))]
            stacks.append(current)
        elif re.match(r'^  \S', line):
            current = None
        elif current is not None and len(current) <= frames:
            frame = FRAME.match(line)
            where = frame.group(2).lstrip('./') if frame else ''
            if frame and not where.startswith(('usr/', '<null>', 'src/libsanitizer/')):
                current.append(f'{function_name(frame.group(1))} {where}')
    kind = KIND.search(block).group(1).strip()
    return kind, tuple(f'{s[0]}: ' + ' < '.join(s[1:]) for s in stacks[:2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('-n', type=int, default=3, help='frames a stack (3)')
    parser.add_argument('files', nargs='+')
    args = parser.parse_args()
    groups = collections.Counter()
    for name in args.files:
        with open(name, errors='replace') as f:
            for block in reports(f.read()):
                groups[group_key(block, args.n)] += 1
    print(f'{sum(groups.values())} reports, {len(groups)} groups')
    for (kind, stacks), count in groups.most_common():
        print(f'{count:5d} {kind}')
        for stack in stacks:
            print(f'        {stack}')


main()
