#!/bin/sh
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent; run as root. Nothing else is downloaded at build time.
set -eu

PACKAGES="
  cmake ninja-build g++ clang-14 pkg-config git python3
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libsqlite3-dev libspdlog-dev libfmt-dev libyaml-cpp-dev nlohmann-json3-dev
  zlib1g-dev libssl-dev libisal-dev
  libgtest-dev libgmock-dev libbenchmark-dev
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing (run as root)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
