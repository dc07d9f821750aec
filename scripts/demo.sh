#!/bin/sh
# The demo on the built-in simulated machine: what the system runs so far.
set -eu
BUILD=${1:-build}
export DRAVO_SIM_ROOT=${DRAVO_SIM_ROOT:-$HOME/.dravo-sim}

echo "== dravo-sim install"
"$BUILD/platform/sim/tool/dravo-sim" install

echo "== dravo_server -v"
"$BUILD/server/host/dravo_server" -v

echo "== RAID I/O, rebuilds and consistency checks through the GPU module on simulated NVMe controllers"
"$BUILD/bench/gpu_raid_bench" \
  --benchmark_filter='BM_FullStripeWrite|BM_RandomRead4K|BM_DegradedRead|BM_RebuildRate|BM_CheckRate' \
  --benchmark_min_time=0.2
