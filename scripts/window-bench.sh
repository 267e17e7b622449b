# Shared set-up of the benchmarks that run the window against the emulator (sourced after the
# script's own options; `build` is 1 to build, LOG names the build logs):
#   the Release program (build/release, or TEVRA_BIN) in $bin, the emulator (its own build with
#   the tests on, or TEVRA_INSTRUMENT) in $instrument, a temporary folder $tmp removed at exit
#   with every process in $pids, and the catalogue test server on the loopback at $port.
source scripts/env.sh
bin=${TEVRA_BIN:-build/release/TevraProgrammer}
# The emulator is test equipment: built in a folder of its own with the tests switched on, so
# that build/release stays the plain program.
instrument=${TEVRA_INSTRUMENT:-build/release-tools/tools/virtual-instrument/virtual-instrument}
if [ "$build" = 1 ]; then
  if [ -z "${TEVRA_BIN:-}" ]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
    cmake --build build/release -j2 --target TevraProgrammer > "build/release/$LOG" \
      || { tail -50 "build/release/$LOG" >&2; exit 1; }
  fi
  if [ -z "${TEVRA_INSTRUMENT:-}" ]; then
    cmake -S . -B build/release-tools -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
      -DTEVRA_WITH_JUCE=OFF > /dev/null
    cmake --build build/release-tools -j2 --target virtual-instrument > "build/release-tools/$LOG" \
      || { tail -50 "build/release-tools/$LOG" >&2; exit 1; }
  fi
fi
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 1; }
[ -x "$instrument" ] || { echo "no virtual-instrument at $instrument" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The catalogue test server answers the probe on the loopback.
setsid python3 tools/catalogue-server/catalogue_server.py --port 0 > "$tmp/server.out" 2> "$tmp/server.err" &
pids+=($!)
port=""
for _ in $(seq 100); do port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$tmp/server.out") && [ -n "$port" ] && break; sleep 0.1; done
[ -n "$port" ] || { echo "the catalogue test server did not start" >&2; cat "$tmp/server.err" >&2; exit 1; }
