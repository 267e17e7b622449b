#!/usr/bin/env bash
# Starts the built updater under Xvfb and saves a PNG of its window.
#   scripts/screenshot.sh OUT.png [--help]      (--help: click "使用帮助" and save the help window)
# Environment: TEVRA_BIN (default build/release/TevraProgrammer, else build/test/...),
#              SHOT_DELAY seconds before the shot (default 2). A local page answers the
#              reachability probe unless TEVRA_PROBE_URL is set.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: screenshot.sh OUT.png [--help]}
mode=${2:-}
bin=${TEVRA_BIN:-}
if [ -z "$bin" ]; then
  for b in build/release/TevraProgrammer build/test/TevraProgrammer; do [ -x "$b" ] && bin=$b && break; done
fi
[ -x "$bin" ] || { echo "build the program first (scripts/run.sh or scripts/test.sh)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT

if [ -z "${TEVRA_PROBE_URL:-}" ]; then
  echo ok > "$tmp/index.html"
  python3 -m http.server 0 --bind 127.0.0.1 --directory "$tmp" > "$tmp/http.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do port=$(grep -oE 'port [0-9]+' "$tmp/http.log" | awk '{print $2}') && [ -n "$port" ] && break; sleep 0.1; done
  export TEVRA_PROBE_URL="http://127.0.0.1:$port/"
fi

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1440x900x24 -nolisten tcp > "$tmp/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done

ASAN_OPTIONS=detect_leaks=0 XDG_CONFIG_HOME="$tmp/config" "$bin" > "$tmp/app.log" 2>&1 &
pids+=($!)

win=""
for _ in $(seq 100); do win=$(xdotool search --name 'TEVRA-Prog-Demo' 2>/dev/null | head -n 1) && [ -n "$win" ] && break; sleep 0.1; done
[ -n "$win" ] || { echo "the window did not appear" >&2; cat "$tmp/app.log" >&2; exit 1; }
sleep "${SHOT_DELAY:-2}"

if [ "$mode" = "--help" ]; then
  xdotool mousemove --window "$win" 290 382 click 1
  help=""
  for _ in $(seq 50); do help=$(xdotool search --name '^(使用帮助指引|How to Update)$' 2>/dev/null | head -n 1) && [ -n "$help" ] && break; sleep 0.1; done
  [ -n "$help" ] || { echo "the help window did not appear" >&2; exit 1; }
  sleep 1
  win=$help
fi

import -window "$win" "$out"
echo "saved $out"
