#!/bin/sh
# Fails when a program of one of the given build trees is still running after
# the tests, naming each with its command line: a server a test left behind
# keeps its port, and every later run (and the demo) fails on it.
#
#   scripts/check-leftover-processes.sh build [build-san ...]
#
# A process killed at the very end may take a moment to go: those found get
# five seconds before they count.
set -u
trees=""
for dir in "$@"; do
  [ -d "$dir" ] && trees="$trees $(cd "$dir" && pwd -P)"
done

# Whether process `pid` runs a program of one of the trees.
runs_from_trees() {
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  for tree in $trees; do
    case "$exe" in "$tree"/*) return 0 ;; esac
  done
  return 1
}

found=""
for proc in /proc/[0-9]*; do
  runs_from_trees "${proc#/proc/}" && found="$found ${proc#/proc/}"
done
for _ in 1 2 3 4 5 6 7 8 9 10; do
  alive=""
  for pid in $found; do
    runs_from_trees "$pid" && alive="$alive $pid"
  done
  found=$alive
  [ -z "$found" ] && exit 0
  sleep 0.5
done
echo "processes of the build tree left running after the tests:" >&2
for pid in $found; do
  echo "  pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
done
exit 1
