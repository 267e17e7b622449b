#!/usr/bin/env bash
# Plug-in to page: how long after an emulated instrument is plugged in the window shows its page.
#   scripts/plug-to-page-bench.sh [--plugs N] [--settle S] [--no-build] [MODEL...]
# MODEL: plimo, tarvo (default both). For each plug the Release program (build/release, or
# TEVRA_BIN) starts inside tools/virtual-instrument with the instrument unplugged, on a private
# Xvfb display, with the catalogue test server on the loopback answering the reachability probe.
# Once the screen log has shown the start screen ("设备未连接") and --settle seconds (default 2,
# plus a random part of one tick, so that plugs fall anywhere between two ticks) have passed, the
# script writes "plug MODEL" into the emulator's control FIFO and takes the time from that write
# to the screen log's line of the page ("Plimo", "Tarvo Pro"), read from the program's stderr as
# it comes. A fresh program and emulator for each plug, so that every plug is a first one. N plugs
# per model (default 5); prints each and the median.
set -euo pipefail
cd "$(dirname "$0")/.."

plugs=5 settle=2 build=1 models=()
while [ $# -gt 0 ]; do
  case "$1" in
    --plugs) plugs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    plimo|tarvo) models+=("$1"); shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ ${#models[@]} -gt 0 ] || models=(plimo tarvo)

LOG=plug-build.log source scripts/window-bench.sh

display=:$((200 + RANDOM % 300))
while [ -e "/tmp/.X11-unix/X${display#:}" ]; do display=:$((200 + RANDOM % 300)); done
setsid Xvfb "$display" -screen 0 1440x900x24 -nolisten tcp -noreset > "$tmp/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do DISPLAY=$display xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . ':!docs' || echo '+changes'), program $bin"

DISPLAY=$display TEVRA_PROBE_URL="http://127.0.0.1:$port/" TEVRA_CATALOGUE_URL="http://127.0.0.1:$port" \
python3 - "$instrument" "$bin" "$tmp" "$plugs" "$settle" "${models[@]}" <<'PY'
import os, random, signal, statistics, subprocess, sys, threading, time

instrument, program, tmp, plugs, settle = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
models = sys.argv[6:]
page = {"plimo": "Plimo", "tarvo": "Tarvo Pro"}
option = {"plimo": "--plimo", "tarvo": "--tarvo"}
prefix = "TevraProgrammer: "

def one_plug(model, run):
    fifo = os.path.join(tmp, f"control-{model}-{run}")
    env = dict(os.environ, HOME=os.path.join(tmp, f"home-{model}-{run}"),
               XDG_CONFIG_HOME=os.path.join(tmp, f"config-{model}-{run}"), TEVRA_SCREEN_LOG="1")
    proc = subprocess.Popen([instrument, option[model], "--plug-after", "1000000", "--control", fifo, "--", program],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    lines, seen = [], threading.Condition()

    def read():
        for raw in proc.stderr:
            now = time.monotonic()
            with seen:
                lines.append((now, raw.decode("utf-8", "replace").rstrip("\n")))
                seen.notify_all()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def wait_for(text, after, timeout):
        end = time.monotonic() + timeout
        with seen:
            while True:
                for stamp, line in lines:
                    if stamp >= after and line == prefix + text:
                        return stamp
                left = end - time.monotonic()
                if left <= 0:
                    return None
                seen.wait(left)

    try:
        if wait_for("设备未连接", 0, 60) is None:
            sys.exit(f"{model}: no start screen\n" + "\n".join(l for _, l in lines))
        time.sleep(settle + random.uniform(0, 0.5))
        with open(fifo, "w") as control:
            plugged = time.monotonic()
            control.write(f"plug {model}\n")
            control.flush()
        shown = wait_for(page[model], plugged, 60)
        if shown is None:
            sys.exit(f"{model}: no page after the plug\n" + "\n".join(l for _, l in lines))
        return shown - plugged
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()

for model in models:
    times = [one_plug(model, run) for run in range(plugs)]
    print(f"{page[model]}: " + ", ".join(f"{t:.3f}" for t in times)
          + f" s; median {statistics.median(times):.3f} s, min {min(times):.3f}, max {max(times):.3f}")
PY
