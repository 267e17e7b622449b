#!/usr/bin/env bash
# Writing several instruments at once: `tevra-flash write --all --model MODEL --yes FILE` against
# 1, 2, 4 and 8 emulated "Tarvo Pro"s (normal mode, so each is switched to DFU mode first) with a
# MIB MiB image (default 4), and 1, 2 and 4 "Plimo"s with a PLIMO-MIB MiB image (default 1, its
# "firmware" range; more goes into "sound"), all with the emulator's full-speed timing model
# (virtual-instrument --timing full-speed), one run each. Per run: wall time against one
# instrument, host CPU (user + sys) of tevra-flash and of the emulator apart, peak RSS of
# tevra-flash and its growth over one instrument, and whether every instrument holds the file.
# The targets: N instruments in at most 1.3 times the wall time of one, RSS growing by at most
# one image per instrument.
# Every run starts a fresh virtual-instrument under bench/flash/run_measured, which records the
# command's own wall time, CPU time and peak RSS; the emulator's CPU is the whole run's minus the
# command's. The programs are a Release build without sanitizers (build/flash, as
# scripts/flash-bench.sh uses).
#   scripts/multi-write-bench.sh [--tevra-flash PATH] [--mib MIB] [--plimo-mib MIB]
#                                [--tarvos "1 2 4 8"] [--plimos "1 2 4 8"]
# tevra-flash is --tevra-flash PATH, else $TEVRA_FLASH, else this tree's own, built here.
set -euo pipefail
cd "$(dirname "$0")/.."

tevra_flash=${TEVRA_FLASH:-}
mib=4 plimo_mib=1 tarvos="1 2 4 8" plimos="1 2 4 8"
while [ $# -gt 0 ]; do
  case $1 in
    --tevra-flash) tevra_flash=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --plimo-mib) plimo_mib=$2; shift 2 ;;
    --tarvos) tarvos=$2; shift 2 ;;
    --plimos) plimos=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "multi-write-bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The emulated "Tarvo Pro" holds 32 MiB, the "Plimo" 1 MiB of firmware and 32 MiB of sound.
if ! [ "$mib" -ge 1 ] 2>/dev/null || [ "$mib" -gt 32 ] || ! [ "$plimo_mib" -ge 1 ] 2>/dev/null \
   || [ "$plimo_mib" -gt 32 ]; then
  echo "multi-write-bench: --mib and --plimo-mib must be 1 to 32" >&2
  exit 2
fi
plimo_target=firmware
[ "$plimo_mib" -le 1 ] || plimo_target=sound

./scripts/install-deps.sh --test
source scripts/env.sh
build=build/flash
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DTEVRA_SANITIZE=OFF -DTEVRA_TSAN=OFF > /dev/null
targets=(virtual-instrument run_measured)
[ -n "$tevra_flash" ] || targets+=(tevra-flash)
cmake --build "$build" -j2 --target "${targets[@]}" > "$build/multi-build.log" \
  || { tail -50 "$build/multi-build.log" >&2; exit 1; }
[ -n "$tevra_flash" ] || tevra_flash=$build/tevra-flash
tevra_flash=$(realpath "$tevra_flash")
[ -x "$tevra_flash" ] || { echo "multi-write-bench: $tevra_flash is not a program" >&2; exit 2; }

vi=$PWD/$build/tools/virtual-instrument/virtual-instrument
measure=$PWD/$build/bench/flash/run_measured
work=$PWD/$build/multi
rm -rf "$work"
mkdir -p "$work"
log=$work/output.log
fifo=$work/control
mkfifo "$fifo"

tarvo_image=$work/tarvo.bin
plimo_image=$work/plimo.bin
head -c $((mib << 20)) /dev/urandom > "$tarvo_image"
head -c $((plimo_mib << 20)) /dev/urandom > "$plimo_image"

# run NAME KIND COUNT FILE -- COMMAND...
# One run of COMMAND with COUNT instruments of KIND (tarvo, plimo) in a fresh emulator. Writes the
# command's figures to NAME.inner, the whole emulator run's to NAME.outer and "ok" or what failed
# to NAME.check.
run() {
  local name=$1 kind=$2 count=$3 file=$4 rc=0 n bad=0 range=""
  shift 5
  [ "$kind" = plimo ] && range=$plimo_target
  rm -f "$work"/dump-*
  # The control lines wait in the FIFO (held open here) until the emulator reads them.
  exec 3<> "$fifo"
  for ((n = 1; n <= count; n++)); do
    echo "at-exit dump $kind$n $work/dump-$n $range" >&3
  done
  echo "== $name: $*" >> "$log"
  "$measure" "$work/$name.outer" -- timeout -k 10 3600 "$vi" "--$kind" "$count" --timing full-speed \
    --control "$fifo" -- "$measure" "$work/$name.inner" -- "$@" >> "$log" 2>&1 < /dev/null || rc=$?
  exec 3>&-
  for ((n = 1; n <= count; n++)); do
    cmp -s "$file" "$work/dump-$n" || bad=$((bad + 1))
  done
  if [ "$rc" -ne 0 ]; then
    echo "exit $rc" > "$work/$name.check"
  elif [ "$bad" -ne 0 ]; then
    echo "$bad of $count differ" > "$work/$name.check"
  else
    echo "$count/$count verified" > "$work/$name.check"
  fi
}

# A figure of one run: wall, cpu (user + sys), rss (KiB), csw (context switches), emulator (its CPU).
figure() {
  local name=$1 what=$2
  local extract='{ for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
                   print (w == "cpu" ? f["user"] + f["sys"] : w == "rss" ? f["maxrss_kib"] : w == "csw" ? f["csw"] + 0 : f["wall"]) }'
  if [ "$what" = emulator ]; then
    awk -v a="$(awk -v w=cpu "$extract" "$work/$name.outer")" -v b="$(awk -v w=cpu "$extract" "$work/$name.inner")" \
      'BEGIN { print a - b }'
  else
    awk -v w="$what" "$extract" "$work/$name.inner"
  fi
}

header="$(date -u '+%Y-%m-%d %H:%M UTC'), $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(git rev-parse --short HEAD)"
echo "$header" >&2
echo "tevra-flash: $tevra_flash" >&2

for n in $tarvos; do
  echo "\"Tarvo Pro\" x $n" >&2
  run "tarvo-$n" tarvo "$n" "$tarvo_image" -- "$tevra_flash" write --all --model "Tarvo Pro" --yes "$tarvo_image"
done
for n in $plimos; do
  echo "\"Plimo\" x $n" >&2
  run "plimo-$n" plimo "$n" "$plimo_image" -- \
    "$tevra_flash" write --all --model Plimo --target "$plimo_target" --yes "$plimo_image"
done

# table KIND COUNTS IMAGE-BYTES
table() {
  local kind=$1 counts=$2 image=$3 first
  first=${counts%% *}
  printf '| %s | wall | / one | tevra-flash CPU | per instrument | / %s singles | context switches/s | emulator CPU | tevra-flash peak RSS | RSS over one | check |\n' "$kind" "N"
  printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
  for n in $counts; do
    awk -v n="$n" -v w="$(figure "$kind-$n" wall)" -v w1="$(figure "$kind-$first" wall)" \
        -v c="$(figure "$kind-$n" cpu)" -v c1="$(figure "$kind-$first" cpu)" -v first="$first" \
        -v s="$(figure "$kind-$n" csw)" -v e="$(figure "$kind-$n" emulator)" \
        -v r="$(figure "$kind-$n" rss)" -v r1="$(figure "$kind-$first" rss)" -v image="$image" \
        -v check="$(cat "$work/$kind-$n.check")" 'BEGIN {
      over = (r - r1) / 1024
      printf "| %d | %.1f s | %.2f | %.2f s | %.2f s | %.2f | %.0f | %.2f s | %.1f MiB | %+.1f MiB (%s) | %s |\n", n, w,
             w / w1, c, c / n, (c / n) / (c1 / first), s / w, e, r / 1024, over,
             over <= (n - 1) * image / 1048576 + 0.05 ? "within one image each" : "MORE than one image each", check }'
  done
}

{
  echo "$header"
  echo
  echo "\"Tarvo Pro\" (normal mode, switched to DFU mode), $mib MiB image, \`write --all --model \"Tarvo Pro\"\`:"
  echo
  table tarvo "$tarvos" $((mib << 20))
  echo
  echo "\"Plimo\", $plimo_mib MiB image into \"$plimo_target\", \`write --all --model Plimo\`:"
  echo
  table plimo "$plimos" $((plimo_mib << 20))
  echo
  # target KIND COUNTS NAME WALL-LIMIT
  target() {
    local kind=$1 counts=$2 name=$3 limit=$4 last first
    last=${counts##* } first=${counts%% *}
    awk -v n="$last" -v first="$first" -v name="$name" -v limit="$limit" \
        -v w="$(figure "$kind-$last" wall)" -v w1="$(figure "$kind-$first" wall)" \
        -v c="$(figure "$kind-$last" cpu)" -v c1="$(figure "$kind-$first" cpu)" 'BEGIN {
      printf "Target, %d %ss in at most %.1f times the wall time of %d: %s (%.2f)\n", n, name, limit, first,
             w / w1 <= limit ? "met" : "missed", w / w1
      ratio = (c / n) / (c1 / first)
      printf "Target, %d %ss in at most 1.2 times the tevra-flash CPU of as many single writes: %s (%.2f)\n", n, name,
             ratio <= 1.2 ? "met" : "missed", ratio }'
  }
  target tarvo "$tarvos" '"Tarvo Pro"' 1.3
  target plimo "$plimos" '"Plimo"' 1.2
} | tee "$work/table.txt"
