#!/bin/sh
# Builds the TevraRpc exchange fuzzer with clang-14 (libFuzzer, ASan, UBSan) and runs it.
# Usage: scripts/fuzz-tevrarpc.sh [seconds=600] [build dir=/tmp/tevrarpc-fuzz]
# New inputs go to <build dir>/corpus; the committed seeds in fuzz/tevrarpc/corpus stay untouched.
# Crashing inputs are written to <build dir>/crash-*; the exit status is non-zero when one is found.
set -eu

seconds="${1:-600}"
build="${2:-/tmp/tevrarpc-fuzz}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${CXX_FUZZ:-clang++-14}"

mkdir -p "$build/corpus"

"$cxx" -std=c++17 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/tevrarpc" \
    "$root/tevrarpc/TevraRpcCore.cpp" \
    "$root/fuzz/tevrarpc/TransactFuzzer.cpp" \
    -o "$build/tevrarpc-fuzzer"

cd "$build"
exec ./tevrarpc-fuzzer -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/" corpus "$root/fuzz/tevrarpc/corpus"
