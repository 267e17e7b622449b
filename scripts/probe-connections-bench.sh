#!/usr/bin/env bash
# Connections opened and bytes moved a minute by the reachability probe at its 500 ms rhythm,
# against the catalogue test server (plain http) and an https server on loopback, each with a
# new connection a probe and with the kept connection; a relay in front of each server counts.
#   scripts/probe-connections-bench.sh [SECONDS per scenario, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEVRA_SANITIZE=ON > /dev/null
cmake --build "$build" -j2 --target catalogue_probe_connections > "$build/probe-bench-build.log" \
  || { tail -50 "$build/probe-bench-build.log" >&2; exit 1; }
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(git rev-parse --short HEAD)" >&2
exec "$build/bench/catalogue/catalogue_probe_connections" "$@"
