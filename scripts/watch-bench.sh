#!/usr/bin/env bash
# A repair bench: `tevra-flash watch --model "Tarvo Pro" --yes --json FILE` while emulated
# "Tarvo Pro"s (normal mode, so each is switched to DFU mode first; the emulator's full-speed
# timing model, virtual-instrument --timing full-speed) are plugged in one after another through
# the emulator's control FIFO: first one unit alone, then N units (default 8) plugged in INTERVAL
# seconds apart (default 2), with a MIB MiB image (default 1). Per unit: the time from the plug
# (the control line written) to its written outcome event (the line read from tevra-flash's
# standard output), against the one unit alone, and whether the unit holds the file. The
# target: every unit of the bench written in at most 1.3 times the time of the unit alone.
# The programs are a Release build without sanitizers (build/flash, as scripts/flash-bench.sh
# uses).
#   scripts/watch-bench.sh [--tevra-flash PATH] [--mib MIB] [--units N] [--interval SECONDS]
# tevra-flash is --tevra-flash PATH, else $TEVRA_FLASH, else this tree's own, built here.
set -euo pipefail
cd "$(dirname "$0")/.."

tevra_flash=${TEVRA_FLASH:-}
mib=1 units=8 interval=2
while [ $# -gt 0 ]; do
  case $1 in
    --tevra-flash) tevra_flash=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --units) units=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "watch-bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
if ! [ "$mib" -ge 1 ] 2>/dev/null || [ "$mib" -gt 32 ] || ! [ "$units" -ge 1 ] 2>/dev/null || [ "$units" -gt 64 ]; then
  echo "watch-bench: --mib must be 1 to 32, --units 1 to 64" >&2
  exit 2
fi

source scripts/env.sh
build=build/flash
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DTEVRA_SANITIZE=OFF -DTEVRA_TSAN=OFF > /dev/null
targets=(virtual-instrument)
[ -n "$tevra_flash" ] || targets+=(tevra-flash)
cmake --build "$build" -j2 --target "${targets[@]}" > "$build/watch-build.log" \
  || { tail -50 "$build/watch-build.log" >&2; exit 1; }
[ -n "$tevra_flash" ] || tevra_flash=$build/tevra-flash
tevra_flash=$(realpath "$tevra_flash")
[ -x "$tevra_flash" ] || { echo "watch-bench: $tevra_flash is not a program" >&2; exit 2; }

vi=$PWD/$build/tools/virtual-instrument/virtual-instrument
work=$PWD/$build/watch
rm -rf "$work"
mkdir -p "$work"
image=$work/tarvo.bin
head -c $((mib << 20)) /dev/urandom > "$image"

now() { date +%s.%N; }

# run NAME COUNT INTERVAL
# One bench session in a fresh emulator with COUNT units, none attached at the start, plugged in
# INTERVAL seconds apart; watch ends after COUNT units (--count). Writes NAME.plugs ("N time"),
# NAME.events (each output line after the time it was read) and NAME.check.
run() {
  local name=$1 count=$2 gap=$3 n fifo=$work/$1.control bad=0 rc=0
  mkfifo "$fifo"
  rm -f "$work"/dump-*
  # The control lines wait in the FIFO (held open here) until the emulator reads them.
  exec 3<> "$fifo"
  for ((n = 1; n <= count; n++)); do
    echo "at-exit dump tarvo$n $work/dump-$n" >&3
  done
  # Its own journal: no unit is taken for one written before.
  XDG_STATE_HOME=$work/$name.state timeout -k 10 1800 "$vi" --tarvo "$count" --unplugged --timing full-speed \
    --control "$fifo" -- "$tevra_flash" watch --model "Tarvo Pro" --yes --json --count "$count" "$image" \
    2> "$work/$name.stderr" < /dev/null \
    | while IFS= read -r line; do printf '%s %s\n' "$(now)" "$line"; done > "$work/$name.events" &
  local bench=$!
  # The program has looked at the empty bench once it says what it writes.
  until grep -q 'Ctrl-C' "$work/$name.stderr" 2> /dev/null; do sleep 0.05; done
  : > "$work/$name.plugs"
  for ((n = 1; n <= count; n++)); do
    [ "$n" -eq 1 ] || sleep "$gap"
    echo "$n $(now)" >> "$work/$name.plugs"
    echo "plug tarvo$n" >&3
  done
  wait "$bench" || rc=$?
  exec 3>&-
  for ((n = 1; n <= count; n++)); do
    cmp -s "$image" <(head -c $((mib << 20)) "$work/dump-$n") || bad=$((bad + 1))
  done
  if [ "$rc" -ne 0 ]; then echo "exit $rc" > "$work/$name.check"
  elif [ "$bad" -ne 0 ]; then echo "$bad of $count differ" > "$work/$name.check"
  else echo "$count/$count verified" > "$work/$name.check"; fi
}

# seconds NAME N [EVENT]: from the plug of unit N (port 1-N) to its written outcome (or to its
# first EVENT, such as arrived).
seconds() {
  local name=$1 n=$2 event=${3:-outcome} plugged written
  plugged=$(awk -v n="$n" '$1 == n { print $2 }' "$work/$name.plugs")
  # The events as printLine writes them, with or without a space after each colon.
  written=$(grep -E "\"event\": ?\"$event\"" "$work/$name.events" | grep -E "\"device\": ?\"1-$n\"" \
            | grep -E "$([ "$event" = outcome ] && echo '"state": ?"written"' || echo .)" | head -1 | cut -d' ' -f1)
  [ -n "$written" ] || { echo "-"; return; }
  awk -v a="$plugged" -v b="$written" 'BEGIN { printf "%.2f\n", b - a }'
}

header="$(date -u '+%Y-%m-%d %H:%M UTC'), $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(git rev-parse --short HEAD)"
echo "$header" >&2
echo "one unit alone" >&2
run alone 1 0
echo "$units units, $interval s apart" >&2
run bench "$units" "$interval"

alone=$(seconds alone 1)
{
  echo "$header"
  echo
  echo "\"Tarvo Pro\" (normal mode, switched to DFU mode), $mib MiB image, full-speed timing,"
  echo "\`watch --model \"Tarvo Pro\" --yes --json --count N\`; one unit alone: $alone s from plug to written, $(seconds alone 1 arrived) s to its arrived event ($(cat "$work/alone.check"))."
  echo
  echo "| unit | plugged at | plug to arrived event | plug to written | / alone |"
  echo "|---|---|---|---|---|"
  first=$(awk '$1 == 1 { print $2 }' "$work/bench.plugs")
  worst=0
  for ((n = 1; n <= units; n++)); do
    s=$(seconds bench "$n")
    at=$(awk -v n="$n" -v f="$first" '$1 == n { printf "%.1f s", $2 - f }' "$work/bench.plugs")
    ratio=$(awk -v s="$s" -v a="$alone" 'BEGIN { if (s == "-") print "-"; else printf "%.2f", s / a }')
    worst=$(awk -v r="$ratio" -v w="$worst" 'BEGIN { print (r == "-" ? 99 : (r > w ? r : w)) }')
    echo "| 1-$n | $at | $(seconds bench "$n" arrived) s | $s s | $ratio |"
  done
  echo
  echo "Check: $(cat "$work/bench.check")."
  awk -v w="$worst" 'BEGIN { printf "Target, every unit in at most 1.3 times the unit alone: %s (worst %.2f)\n", w <= 1.3 ? "met" : "missed", w }'
} | tee "$work/table.txt"
