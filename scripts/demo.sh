#!/bin/sh
# The main job on the built-in simulated machine: start the server, drive it with the client.
set -eu
BUILD=${1:-build}
export DRAVO_SIM_ROOT=${DRAVO_SIM_ROOT:-$HOME/.dravo-sim}

echo "== dravo_server -v"
"$BUILD/server/host/dravo_server" -v
