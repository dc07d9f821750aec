#!/bin/sh
# The demo on the built-in simulated machine: dravo_server on 127.0.0.1:50056,
# four NVMe drives made PDs, a RAID5 drive group and a virtual drive over all
# of it, data written through the virtual drive and verified, a change notice,
# and a stop by Ctrl-C (SIGINT).
set -eu
BUILD=${1:-build}
SERVER="$BUILD/server/host/dravo_server"
DRAVOCTL="$BUILD/client/dravoctl"
SIM="$BUILD/platform/sim/tool/dravo-sim"
PROBE="$BUILD/server/host/dravo-api-probe"
PORT=50056

# A fresh machine each run, so the demo never meets an earlier configuration.
DRAVO_SIM_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/dravo-demo.XXXXXX")
DRAVOCTL_ROOT="$DRAVO_SIM_ROOT/linux"
mkdir -p "$DRAVOCTL_ROOT"
export DRAVO_SIM_ROOT DRAVOCTL_ROOT
echo "== machine root: $DRAVO_SIM_ROOT"
"$SIM" install >/dev/null

echo "== dravo_server -v"
"$SERVER" -v

echo "== dravo_server debug (listening on 127.0.0.1:$PORT)"
"$SERVER" debug &
SERVER_PID=$!
trap 'kill -INT $SERVER_PID 2>/dev/null || true' EXIT
"$PROBE" ping $PORT 30
echo "server answers Ping"

"$PROBE" listen $PORT 10 &
LISTENER_PID=$!
sleep 1

NQN=nqn.2024-01.com.dravo:sim-nvme
echo "== dravoctl create pd (four NVMe drives)"
"$DRAVOCTL" create pd -q $NQN-0 $NQN-1 $NQN-2 $NQN-3
echo "== dravoctl create dg RAID5 0-3"
"$DRAVOCTL" create dg -q RAID5 0-3
echo "== a change notice on ListenResourceChange"
wait $LISTENER_PID

echo "== dravoctl create vd 0 (all free space)"
"$DRAVOCTL" create vd 0
head -c 4194304 /dev/urandom >"$DRAVO_SIM_ROOT/demo.bin"
echo "== dravo-sim vd-write and vd-verify (4 MiB through DG0/VD0)"
"$SIM" vd-write 0 0 0 "$DRAVO_SIM_ROOT/demo.bin"
"$SIM" vd-verify 0 0 0 "$DRAVO_SIM_ROOT/demo.bin"

echo "== Ctrl-C"
trap - EXIT
kill -INT $SERVER_PID
STATUS=0
wait $SERVER_PID || STATUS=$?
echo "dravo_server exit code: $STATUS"
