#!/bin/sh
# The operator's path on a fresh simulated machine, with the real programs:
# dravo_server in a console, dravoctl for every management step and dravo-sim
# for what an operator does by hand (writing through a virtual drive's disk,
# pulling a drive).
#
#   1. start `dravo_server debug` and wait until dravoctl finds it present
#   2. list the NVMe drives, make seven of them PDs, a RAID5 group of three and
#      a RAID6 group of four, and a virtual drive on each
#   3. write a known pattern through each virtual drive and read it back
#   4. pull a RAID5 member while the group is written; show the degraded group
#      and the events; the data reads back
#   5. replace the pulled drive with the eighth and follow the rebuild to its end
#   6. run a consistency check of both groups: it completes and finds nothing
#   7. Ctrl-C, start the server again: the configuration and the data are back
#
# Every step prints its command and output; any step that does not give what
# it should ends the demo with exit code 1. Usage: scripts/demo.sh [build dir]
set -u
BUILD=$(cd "${1:-build}" && pwd) || exit 1
PATH="$BUILD/client:$BUILD/server/host:$BUILD/platform/sim/tool:$PATH"
PORT_LOCK=/tmp/dravo_server_port.lock  # the tests' lock on the console port
NQN=nqn.2024-01.com.dravo:sim-nvme

# One console server at a time on this machine (the tests take the same lock).
exec 9<>"$PORT_LOCK" || exit 1
if ! flock -n 9; then
  echo "== waiting for another console server (a test run) to finish"
  flock 9
fi

# A fresh machine each run, so the demo never meets an earlier configuration.
DRAVO_SIM_ROOT="$BUILD/demo-machine"
DRAVOCTL_ROOT="$DRAVO_SIM_ROOT/linux"
export DRAVO_SIM_ROOT DRAVOCTL_ROOT
unset DRAVO_SIM_MACHINE
rm -rf "$DRAVO_SIM_ROOT"
mkdir -p "$DRAVOCTL_ROOT"
CONSOLE="$DRAVO_SIM_ROOT/server-console.txt"  # what escapes the server's own logs
SERVER_LOG="$DRAVO_SIM_ROOT/C/Program Files/Ostrevo/logs/dravo_server.log"
SERVER_PID=
WRITER_PID=

fail() {
  echo "demo: FAILED: $*" >&2
  for file in "$CONSOLE" "$SERVER_LOG"; do
    [ -s "$file" ] || continue
    echo "demo: the last lines of $file:" >&2
    tail -n 20 "$file" >&2
  done
  exit 1
}

# Alive and not yet a zombie: the server is our child until we wait for it.
running() {
  [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat"
}

# Ctrl-C to the server; its exit code, or "timeout" when it still runs after 60 s.
interrupt_server() {
  kill -INT "$SERVER_PID" 2>/dev/null
  i=0
  while running "$SERVER_PID" && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
  if running "$SERVER_PID"; then
    STOP_CODE=timeout
    return
  fi
  STOP_CODE=0
  wait "$SERVER_PID" || STOP_CODE=$?
  SERVER_PID=
}

cleanup() {
  [ -n "$WRITER_PID" ] && kill "$WRITER_PID" 2>/dev/null && wait "$WRITER_PID"
  if [ -n "$SERVER_PID" ]; then
    interrupt_server
    [ "$STOP_CODE" = timeout ] && kill -KILL "$SERVER_PID" && wait "$SERVER_PID"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# step COMMAND...: prints the command and its output; fails unless it exits 0.
step() {
  printf '\n$ %s\n' "$*"
  OUT=$("$@" 2>&1)
  CODE=$?
  [ -n "$OUT" ] && printf '%s\n' "$OUT"
  [ $CODE -eq 0 ] || fail "exit code $CODE from: $*"
}

# expect TEXT COMMAND...: step, and the output must hold TEXT.
expect() {
  text=$1
  shift
  step "$@"
  case $OUT in *"$text"*) ;; *) fail "'$text' missing from the output of: $*" ;; esac
}

# The value of a page line ("State:              OPTIMAL") in $OUT.
page_value() {
  printf '%s\n' "$OUT" | sed -n "s/^$1: *//p" | head -n 1
}

start_server() {
  printf '\n$ dravo_server debug &    (its log: %s)\n' "$SERVER_LOG"
  dravo_server debug >>"$CONSOLE" 2>&1 9>&- &
  SERVER_PID=$!
  echo "... until dravoctl finds it present"
  i=0
  until dravoctl list pd >/dev/null 2>&1; do
    running "$SERVER_PID" || fail "dravo_server ended at start-up"
    i=$((i + 1))
    [ $i -le 60 ] || fail "dravoctl did not find the server within a minute"
    sleep 1
  done
}

stop_server() {
  printf '\n$ Ctrl-C    (SIGINT to dravo_server)\n'
  interrupt_server
  echo "dravo_server exit code: $STOP_CODE"
  [ "$STOP_CODE" = 0 ] || fail "dravo_server did not stop cleanly on Ctrl-C"
}

# Known patterns: numbered lines, so every 4 KiB block differs from the others.
pattern() {
  seq -f "dravo demo $1 line %015.0f" 0 $(($2 / 32)) | head -c "$2" >"$DRAVO_SIM_ROOT/$1.bin"
}

echo "== a fresh simulated machine under $DRAVO_SIM_ROOT"
step dravo-sim install
start_server
expect "dravo kernel driver version:" dravoctl version

echo
echo "== the NVMe drives become physical drives, two drive groups, a virtual drive on each"
expect "$NQN-7" dravoctl list nd
expect "PD6 ($NQN-6)" dravoctl create pd -q "$NQN-0" "$NQN-1" "$NQN-2" "$NQN-3" "$NQN-4" "$NQN-5" "$NQN-6"
expect "PD ID (7)" dravoctl list pd
expect "DG0 successfully" dravoctl create dg -q RAID5 0-2
expect "DG1 successfully" dravoctl create dg -q RAID6 3-6
expect "DG0/VD0 successfully" dravoctl create vd 0
expect "DG1/VD0 successfully" dravoctl create vd 1
expect "OPTIMAL" dravoctl list vd
expect "[3 4 5 6]" dravoctl describe dg 1

echo
echo "== a known pattern through each virtual drive, read back"
pattern raid5 16777216
pattern raid6 16777216
pattern pulled 268435456
cd "$DRAVO_SIM_ROOT" || fail "no $DRAVO_SIM_ROOT"
step dravo-sim vd-write 0 0 0 raid5.bin
expect "16777216 bytes match" dravo-sim vd-verify 0 0 0 raid5.bin
step dravo-sim vd-write 1 0 0 raid6.bin
expect "16777216 bytes match" dravo-sim vd-verify 1 0 0 raid6.bin

echo
echo "== PD1 (nvme1) pulled from the RAID5 group while 256 MiB are written to it"
printf '\n$ dravo-sim vd-write 0 0 8192 pulled.bin &\n'
dravo-sim vd-write 0 0 8192 pulled.bin &
WRITER_PID=$!
sleep 0.3
running "$WRITER_PID" || fail "the write ended before the drive was pulled"
step dravo-sim unplug nvme1
CODE=0
wait "$WRITER_PID" || CODE=$?
WRITER_PID=
echo "vd-write exit code: $CODE"
[ $CODE -eq 0 ] || fail "the write to the degraded group failed"
i=0
until expect "" dravoctl describe dg 0 >/dev/null && [ "$(page_value State)" = DEGRADED ]; do
  i=$((i + 1))
  [ $i -le 30 ] || fail "DG0 did not become DEGRADED"
  sleep 1
done
expect "DEGRADED" dravoctl describe dg 0
expect "MISSING" dravoctl describe pd 1
expect "Physical Drive 1 has been hot-removed." dravoctl list event
expect "268435456 bytes match" dravo-sim vd-verify 0 0 8192 pulled.bin
expect "16777216 bytes match" dravo-sim vd-verify 0 0 0 raid5.bin

echo
echo "== PD1 replaced by nvme7; the rebuild followed to its end"
expect "successfully" dravoctl replace pd 1 "$NQN-7"
i=0
while :; do
  expect "" dravoctl describe pd 1 >/dev/null
  pd_state=$(page_value State)
  expect "" dravoctl describe dg 0 >/dev/null
  dg_state=$(page_value State)
  echo "   PD1: $pd_state    DG0: $dg_state"
  [ "$dg_state" = OPTIMAL ] && [ "$pd_state" = ONLINE ] && break
  i=$((i + 1))
  [ $i -le 150 ] || fail "the rebuild did not end within five minutes"
  sleep 2
done
expect "$NQN-7" dravoctl list pd --dg-id 0
expect "OPTIMAL" dravoctl describe dg 0
expect "268435456 bytes match" dravo-sim vd-verify 0 0 8192 pulled.bin

echo
echo "== a consistency check of both groups"
expect "successfully" dravoctl start consistency_check manual_task 0 1
i=0
while :; do
  expect "" dravoctl describe consistency_check >/dev/null
  case $OUT in *"Current Task:"*) ;; *) break ;; esac
  printf '%s\n' "$OUT" | grep -- '-DG'
  i=$((i + 1))
  [ $i -le 150 ] || fail "the consistency check did not end within five minutes"
  sleep 2
done
expect "Policy:" dravoctl describe consistency_check
expect "DG1 CC has completed." dravoctl list event
case $OUT in *"DG0 CC has completed."*) ;; *) fail "no completed check of DG0 among the events" ;; esac
case $OUT in *nconsisten*) fail "the consistency check found an inconsistency" ;; esac

echo
echo "== Ctrl-C, and the server started again"
stop_server
start_server
expect "PD ID (7)" dravoctl list pd
for dg in 0 1; do
  expect "Number of VDs:      1" dravoctl describe dg $dg
  [ "$(page_value State)" = OPTIMAL ] || fail "DG$dg is not OPTIMAL after the restart"
done
expect "OPTIMAL" dravoctl list vd
expect "16777216 bytes match" dravo-sim vd-verify 0 0 0 raid5.bin
expect "268435456 bytes match" dravo-sim vd-verify 0 0 8192 pulled.bin
expect "16777216 bytes match" dravo-sim vd-verify 1 0 0 raid6.bin
stop_server

echo
echo "== demo passed"
