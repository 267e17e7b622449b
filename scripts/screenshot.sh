#!/usr/bin/env bash
# Starts the built updater under Xvfb and saves a PNG of its window.
#   scripts/screenshot.sh OUT.png [--help]      (--help: click "使用帮助" and save the help window)
# Environment: TEVRA_BIN (default build/release/TevraProgrammer, else build/test/...),
#              SHOT_DELAY seconds before the shot (default 2), SHOT_XFT_DPI the desktop's
#              Xft.dpi resource (192 for a 2x desktop, 144 for 1.5x; none by default),
#              SHOT_SCREEN the display's size (default 1440x900x24, larger when scaled). A local
#              page answers the reachability probe unless TEVRA_PROBE_URL is set.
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
dpi=${SHOT_XFT_DPI:-}
scale=$(awk -v d="${dpi:-96}" 'BEGIN { print d / 96 }')
screen=${SHOT_SCREEN:-$(awk -v s="$scale" 'BEGIN { printf "%dx%dx24", 1440 * (s > 1 ? s : 1), 900 * (s > 1 ? s : 1) }')}
Xvfb "$display" -screen 0 "$screen" -nolisten tcp -noreset > "$tmp/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done
# As a desktop states its scale in the X resources (xrdb); -noreset keeps them between clients.
[ -n "$dpi" ] && xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$dpi"

ASAN_OPTIONS=detect_leaks=0 XDG_CONFIG_HOME="$tmp/config" "$bin" > "$tmp/app.log" 2>&1 &
pids+=($!)

win=""
for _ in $(seq 100); do win=$(xdotool search --name 'TEVRA-Prog-Demo' 2>/dev/null | head -n 1) && [ -n "$win" ] && break; sleep 0.1; done
[ -n "$win" ] || { echo "the window did not appear" >&2; cat "$tmp/app.log" >&2; exit 1; }
sleep "${SHOT_DELAY:-2}"

if [ "$mode" = "--help" ]; then
  xdotool mousemove --window "$win" "$(awk -v s="$scale" 'BEGIN { print int(290 * s) }')" "$(awk -v s="$scale" 'BEGIN { print int(382 * s) }')" click 1
  help=""
  for _ in $(seq 50); do help=$(xdotool search --name '^(使用帮助指引|How to Update)$' 2>/dev/null | head -n 1) && [ -n "$help" ] && break; sleep 0.1; done
  [ -n "$help" ] || { echo "the help window did not appear" >&2; exit 1; }
  sleep 1
  win=$help
fi

import -window "$win" "$out"
echo "saved $out"
