#!/usr/bin/env bash
# What the idle program costs: wake-ups (context switches) per second and share of a core, per
# thread and in all, read from /proc while the window only waits.
#   scripts/idle-cost.sh [--seconds S] [--settle S] [--no-build] [SCENARIO...]
# SCENARIO: start  the start screen, nothing attached
#           plimo  the page of an emulated "Plimo"
#           tarvo  the page of an emulated "Tarvo Pro"
# (default: all three). Each scenario runs the Release program (build/release, no sanitizers; or
# TEVRA_BIN) inside tools/virtual-instrument on a private Xvfb display, with the catalogue test
# server on the loopback answering the reachability probe, so no Internet is needed. Once the
# screen log says the page is shown, it waits --settle seconds (default 5: the first probe and
# scan end) and then measures for S seconds (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60 settle=5 build=1 scenarios=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    start|plimo|tarvo) scenarios+=("$1"); shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(start plimo tarvo)

LOG=idle-build.log source scripts/window-bench.sh

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . ':!docs' || echo '+changes'), ${seconds} s per scenario"

for scenario in "${scenarios[@]}"; do
  case "$scenario" in
    start) devices=(--plimo --plug-after 1000000); shown='设备未连接' ;;
    plimo) devices=(--plimo); shown='Plimo' ;;
    tarvo) devices=(--tarvo); shown='Tarvo Pro' ;;
  esac

  display=:$((200 + RANDOM % 300))
  while [ -e "/tmp/.X11-unix/X${display#:}" ]; do display=:$((200 + RANDOM % 300)); done
  setsid Xvfb "$display" -screen 0 1440x900x24 -nolisten tcp -noreset > "$tmp/xvfb-$scenario.log" 2>&1 &
  xvfb=$!
  pids+=($xvfb)
  for _ in $(seq 100); do DISPLAY=$display xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done

  log=$tmp/program-$scenario.log
  env DISPLAY="$display" HOME="$tmp/home-$scenario" XDG_CONFIG_HOME="$tmp/config-$scenario" \
    TEVRA_PROBE_URL="http://127.0.0.1:$port/" TEVRA_CATALOGUE_URL="http://127.0.0.1:$port" \
    TEVRA_SCREEN_LOG=1 \
    setsid "$instrument" "${devices[@]}" -- "$bin" > "$log" 2>&1 &
  host=$!
  pids+=($host)

  program=""
  for _ in $(seq 300); do
    program=$(pgrep -s "$host" -x TevraProgrammer || true)
    [ -n "$program" ] && grep -q "^TevraProgrammer: $shown" "$log" && break
    sleep 0.1
  done
  grep -q "^TevraProgrammer: $shown" "$log" \
    || { echo "$scenario: the page did not show \"$shown\"" >&2; cat "$log" >&2; exit 1; }
  sleep "$settle"

  echo
  case "$scenario" in
    start) echo "### start: start screen, nothing attached" ;;
    plimo) echo '### plimo: "Plimo" page' ;;
    tarvo) echo '### tarvo: "Tarvo Pro" page' ;;
  esac
  python3 - "$program" "$seconds" <<'EOF'
import os, sys, time

pid, seconds = int(sys.argv[1]), float(sys.argv[2])
hz = os.sysconf("SC_CLK_TCK")

def sample():
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            continue   # ended meanwhile
        if int(tid) == pid:
            name += " (message thread)"
        threads[int(tid)] = (name, switches, int(fields[11]) + int(fields[12]))
    return threads

# Sampled every second, so that threads that come and go within the time count too (from 0).
first = sample()
last = dict(first)
begin = time.monotonic()
while time.monotonic() - begin < seconds:
    time.sleep(min(1.0, seconds - (time.monotonic() - begin)))
    last.update(sample())
elapsed = time.monotonic() - begin

rows = {}
for tid, (name, switches, ticks) in last.items():
    _, s0, t0 = first.get(tid, (name, 0, 0))
    row = rows.setdefault(name, [0, 0, 0])
    row[0] += 1
    row[1] += switches - s0
    row[2] += ticks - t0

print(f"| thread | threads | wake-ups/s | % of a core |")
print(f"|---|---:|---:|---:|")
total = [0, 0, 0]
for name, (count, switches, ticks) in sorted(rows.items(), key=lambda r: -r[1][1]):
    print(f"| {name} | {count} | {switches / elapsed:.1f} | {100 * ticks / hz / elapsed:.2f} |")
    for i, v in enumerate((count, switches, ticks)):
        total[i] += v
print(f"| **all** | {total[0]} | **{total[1] / elapsed:.1f}** | **{100 * total[2] / hz / elapsed:.2f}** |")
EOF

  kill -- "-$host" 2>/dev/null || true
  kill -- "-$xvfb" 2>/dev/null || true
  wait "$host" "$xvfb" 2>/dev/null || true
done
