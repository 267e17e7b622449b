#!/usr/bin/env bash
# A complete update without hardware: the catalogue test server, an emulated instrument and
# the real program, on your desktop.
#   scripts/demo.sh [tarvo|plimo]
# Pick "固件" or "音色", wait for the file name, press "升级" and confirm.
set -euo pipefail
cd "$(dirname "$0")/.."
model=${1:-tarvo}
case "$model" in tarvo|plimo) ;; *) echo "usage: scripts/demo.sh [tarvo|plimo]" >&2; exit 2 ;; esac
if [ -z "${DISPLAY:-}" ]; then
  echo "The demo opens a window: run it from a desktop session (DISPLAY is not set)." >&2
  exit 1
fi

./scripts/install-deps.sh --test
source scripts/env.sh
build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j2 --target TevraProgrammer virtual-instrument

tmp=$(mktemp -d)
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

python3 tools/catalogue-server/catalogue_server.py --port 0 --file-size 262144 > "$tmp/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 50); do
  port=$(grep -oE 'PORT [0-9]+' "$tmp/server.log" | awk '{print $2}') && [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the catalogue test server did not start" >&2; cat "$tmp/server.log" >&2; exit 1; }

echo "Catalogue test server on 127.0.0.1:$port; emulated instrument: $model."
echo "Control the instrument while the program runs: echo 'unplug $model' > $tmp/control (or 'plug $model')."
"$build/tools/virtual-instrument/virtual-instrument" "--$model" --control "$tmp/control" -- \
  env XDG_CONFIG_HOME="$tmp/config" \
      TEVRA_PROBE_URL="http://127.0.0.1:$port/" \
      TEVRA_CATALOGUE_URL="http://127.0.0.1:$port" \
      "$build/TevraProgrammer"
