#!/usr/bin/env bash
# The longest message-thread stalls of the program in the situations where USB work could
# block it: idle, a "Tarvo Pro" plugged in, a "Tarvo Pro" that never returns from its DFU
# switch, a "Plimo" whose RPC interface never answers, a full update of each model.
# The program is a Release build without sanitizers (build/stall), run unchanged inside
# virtual-instrument under private Xvfb displays; bench/stall/stall_bench measures it from
# outside and prints one table.
#   scripts/stall-bench.sh [--seconds S] [SCENARIO...]
# S (default 30) is the length of the scenarios that only wait; the updates take their time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --test
source scripts/env.sh
build=build/stall
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DTEVRA_SANITIZE=OFF -DTEVRA_TSAN=OFF > /dev/null
cmake --build "$build" -j2 --target stall_bench stall_probe > "$build/stall-build.log" \
  || { tail -50 "$build/stall-build.log" >&2; exit 1; }
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(git rev-parse --short HEAD)" >&2
exec "$build/bench/stall/stall_bench" "$@"
