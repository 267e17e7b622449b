#!/usr/bin/env bash
# Flashing from the command line against the floors, in one run, on the same emulated instruments
# and the same random file:
#  1. "Tarvo Pro" in DFU mode, MIB MiB (default 16): `tevra-flash write`, `dfu-util -D` and the bare
#     DFU loop (DFU_DNLOAD + DFU_GETSTATUS only); wall time, best and median of the runs, and the
#     ratios to the bare loop.
#  2. "Plimo", the same file into its "sound" range: host wall and CPU time per chunk of
#     `tevra-flash write` against the bare bulk loop of the same pages.
#  3. Peak resident memory of `tevra-flash write` with a BIG-MIB MiB image (default 64) into a
#     "Tarvo Pro" given room for it; the bare DFU loop beside it.
# Every command runs in a fresh virtual-instrument started with the same options, under
# bench/flash/run_measured, which records the command's own wall time, CPU time and peak RSS;
# the emulator's CPU is the whole virtual-instrument run's minus the command's. What the
# instrument holds afterwards is compared with the file. The programs are a Release build without
# sanitizers (build/flash).
#   scripts/flash-bench.sh [--tevra-flash PATH] [--runs N] [--mib MIB] [--big-mib BIG-MIB]
# tevra-flash is --tevra-flash PATH, else $TEVRA_FLASH, else this tree's own, built here.
set -euo pipefail
cd "$(dirname "$0")/.."

tevra_flash=${TEVRA_FLASH:-}
runs=3 mib=16 big_mib=64
while [ $# -gt 0 ]; do
  case $1 in
    --tevra-flash) tevra_flash=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --big-mib) big_mib=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "flash-bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

# Both emulated instruments hold 32 MiB where the file goes ("Plimo" "sound" range, "Tarvo Pro").
if ! [ "$mib" -ge 1 ] 2>/dev/null || [ "$mib" -gt 32 ] || ! [ "$runs" -ge 1 ] 2>/dev/null || ! [ "$big_mib" -ge 1 ] 2>/dev/null; then
  echo "flash-bench: --mib must be 1 to 32, --runs and --big-mib at least 1" >&2
  exit 2
fi

./scripts/install-deps.sh --test
source scripts/env.sh
build=build/flash
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DTEVRA_SANITIZE=OFF -DTEVRA_TSAN=OFF > /dev/null
targets=(virtual-instrument flash_floor run_measured)
[ -n "$tevra_flash" ] || targets+=(tevra-flash)
cmake --build "$build" -j2 --target "${targets[@]}" > "$build/flash-build.log" \
  || { tail -50 "$build/flash-build.log" >&2; exit 1; }
[ -n "$tevra_flash" ] || tevra_flash=$build/tevra-flash
if [ -n "$tevra_flash" ]; then
  tevra_flash=$(realpath "$tevra_flash")
  [ -x "$tevra_flash" ] || { echo "flash-bench: $tevra_flash is not a program" >&2; exit 2; }
fi

vi=$PWD/$build/tools/virtual-instrument/virtual-instrument
measure=$PWD/$build/bench/flash/run_measured
floor=$PWD/$build/bench/flash/flash_floor
work=$PWD/$build/run
rm -rf "$work"
mkdir -p "$work"
log=$work/output.log
fifo=$work/control
mkfifo "$fifo"

tarvo_serial=TP1AA5000017
plimo_serial=PL1A87000042
plimo_range=sound
pause_ms=50 # the updater's pause before each chunk's pages

image=$work/image.bin
big=$work/big.bin
head -c $((mib << 20)) /dev/urandom > "$image"
head -c $((big_mib << 20)) /dev/urandom > "$big"

# measure NAME DEVICE RANGE FILE VIRTUAL-INSTRUMENT-OPTIONS... -- COMMAND...
# One run of COMMAND in a fresh emulator. Appends the command's figures to NAME.inner, the whole
# emulator run's to NAME.outer and "ok" or what failed to NAME.check.
measure() {
  local name=$1 device=$2 range=$3 file=$4 rc=0
  shift 4
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  rm -f "$work/dump"
  # The control line waits in the FIFO (held open here) until the emulator reads it.
  exec 3<> "$fifo"
  echo "at-exit dump $device $work/dump $range" >&3
  echo "== $name: $*" >> "$log"
  "$measure" "$work/$name.outer" -- timeout -k 10 1800 "$vi" "${options[@]}" --control "$fifo" -- \
    "$measure" "$work/$name.inner" -- "$@" >> "$log" 2>&1 < /dev/null || rc=$?
  exec 3>&-
  if [ "$rc" -ne 0 ]; then
    echo "exit $rc" >> "$work/$name.check"
  elif ! cmp -s "$file" "$work/dump"; then
    echo "flash differs" >> "$work/$name.check"
  else
    echo ok >> "$work/$name.check"
  fi
}

# Figures of the runs of NAME, one number a line: wall, cpu (user + sys), rss, emulator (its CPU).
values() {
  local name=$1 what=$2
  local extract='{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
                   print (w == "cpu" ? f["user"] + f["sys"] : w == "rss" ? f["maxrss_kib"] : f["wall"]) }'
  if [ "$what" = emulator ]; then
    paste -d' ' <(awk -v w=cpu "$extract" "$work/$name.outer") <(awk -v w=cpu "$extract" "$work/$name.inner") \
      | awk '{ print $1 - $2 }'
  else
    awk -v w="$what" "$extract" "$work/$name.inner"
  fi
}
best() { sort -g | head -1; }
median() { sort -g | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
checks() { local ok; ok=$(grep -c '^ok$' "$work/$1.check" || true); [ "$ok" = "$runs" ] && echo "$ok/$runs verified" || echo "FAILED: $(grep -v '^ok$' "$work/$1.check" | sort -u | paste -sd, -)"; }

header="$(date -u '+%Y-%m-%d %H:%M UTC'), $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(git rev-parse --short HEAD)"
echo "$header" >&2
echo "tevra-flash: $tevra_flash" >&2

# Rounds take the programs in turn, so that a change in the machine's load falls on all of them.
for ((r = 1; r <= runs; r++)); do
  echo "round $r of $runs" >&2
  measure dfu-floor tarvo "" "$image" --tarvo-dfu -- "$floor" dfu "$image"
  measure dfu-util tarvo "" "$image" --tarvo-dfu -- dfu-util -d 1acc:1aa6 -a 0 -D "$image"
  measure dfu-tevra tarvo "" "$image" --tarvo-dfu -- \
    "$tevra_flash" write --device "$tarvo_serial" --target firmware --yes "$image"
  measure bulk-floor plimo "$plimo_range" "$image" --plimo -- "$floor" bulk "$image"
  measure bulk-tevra plimo "$plimo_range" "$image" --plimo -- \
    "$tevra_flash" write --device "$plimo_serial" --target "$plimo_range" --yes "$image"
done
echo "peak memory with $big_mib MiB" >&2
saved_runs=$runs
runs=1
big_memory=$(((big_mib * 2 > 32 ? big_mib * 2 : 32)))
measure big-floor tarvo "" "$big" --tarvo-dfu --tarvo-memory "$big_memory" -- "$floor" dfu "$big"
measure big-tevra tarvo "" "$big" --tarvo-dfu --tarvo-memory "$big_memory" -- \
  "$tevra_flash" write --device "$tarvo_serial" --target firmware --yes "$big"
runs=$saved_runs

bytes=$((mib << 20))
blocks=$(((bytes + 2059) / 2060))
chunk_line=$(grep -o 'chunks=[0-9]* pages_per_chunk=[0-9]* page_bytes=[0-9]*' "$log" | tail -1)
chunks=$(sed 's/chunks=\([0-9]*\).*/\1/' <<< "$chunk_line")
pages=$(sed 's/.*pages_per_chunk=\([0-9]*\).*/\1/' <<< "$chunk_line")
page_bytes=$(sed 's/.*page_bytes=\([0-9]*\)/\1/' <<< "$chunk_line")

{
  echo "$header"
  echo
  echo "1. \"Tarvo Pro\" in DFU mode, $mib MiB ($bytes bytes, $blocks blocks of 2060 bytes), $runs runs each"
  printf '%-20s %10s %11s %16s %13s %13s %10s  %s\n' "" "wall best" "wall median" "/ floor (b, m)" \
    "host CPU med" "emul. CPU med" "peak RSS" "check"
  floor_best=$(values dfu-floor wall | best)
  floor_median=$(values dfu-floor wall | median)
  for row in "dfu-floor:bare DFU loop" "dfu-util:dfu-util -D" "dfu-tevra:tevra-flash write"; do
    name=${row%%:*} label=${row#*:}
    b=$(values "$name" wall | best) m=$(values "$name" wall | median)
    printf '%-20s %8.2f s %9.2f s %7.2f %7.2f %11.2f s %11.2f s %6d MiB  %s\n' "$label" "$b" "$m" \
      "$(awk -v a="$b" -v f="$floor_best" 'BEGIN { print a / f }')" \
      "$(awk -v a="$m" -v f="$floor_median" 'BEGIN { print a / f }')" \
      "$(values "$name" cpu | median)" "$(values "$name" emulator | median)" \
      "$(($(values "$name" rss | sort -g | tail -1) / 1024))" "$(checks "$name")"
  done
  echo
  echo "2. \"Plimo\", the same file into \"$plimo_range\": $chunks chunks of $pages pages of $page_bytes bytes, $runs runs each (medians)"
  printf '%-20s %12s %14s %13s %14s %15s  %s\n' "" "wall/chunk" "- ${pause_ms} ms pause" "host CPU/chunk" \
    "/ floor (w, c)" "emul. CPU/chunk" "check"
  floor_wall=$(values bulk-floor wall | median) floor_cpu=$(values bulk-floor cpu | median)
  for row in "bulk-floor:bare bulk loop:0" "bulk-tevra:tevra-flash write:$pause_ms"; do
    IFS=: read -r name label pause <<< "$row"
    w=$(values "$name" wall | median) c=$(values "$name" cpu | median) e=$(values "$name" emulator | median)
    awk -v label="$label" -v w="$w" -v c="$c" -v e="$e" -v n="$chunks" -v p="$pause" -v fw="$floor_wall" \
        -v fc="$floor_cpu" -v check="$(checks "$name")" 'BEGIN {
      printf "%-20s %9.1f ms %11.1f ms %10.2f ms %6.2f %7.2f %12.2f ms  %s\n", label, 1000 * w / n,
             1000 * w / n - p, 1000 * c / n, (w - n * p / 1000) / fw, c / fc, 1000 * e / n, check }'
  done
  echo
  big_bytes=$((big_mib << 20))
  echo "3. Peak resident memory writing a $big_mib MiB image (\"Tarvo Pro\" given $big_memory MiB), one run"
  runs=1
  for row in "big-floor:bare DFU loop" "big-tevra:tevra-flash write"; do
    name=${row%%:*} label=${row#*:}
    rss=$(values "$name" rss | tail -1)
    awk -v label="$label" -v rss="$rss" -v image="$big_bytes" -v check="$(checks "$name")" 'BEGIN {
      over = rss / 1024 - image / 1048576
      printf "%-20s peak RSS %7.1f MiB = image + %6.1f MiB (target: image + at most 64 MiB: %s)  %s\n",
             label, rss / 1024, over, over <= 64 ? "met" : "MISSED", check }'
  done
} | tee "$work/table.txt"
