#!/bin/bash
# Builds one of the libFuzzer targets in fuzz/ with clang-14 (ASan + UBSan) and runs it.
#
#   scripts/fuzz.sh gif|catalogue [SECONDS] [BUILD_DIR]     defaults: 600 s, ../build-TARGET-fuzz
#
#   gif        the busy indicator's GIF decoder (ui/AnimatedGIF.cpp)
#   catalogue  the catalogue answer's rules (catalogue/CatalogueRules.cpp)
#
# The working corpus grows in BUILD_DIR/corpus; the committed seeds are read too.
# Crashes are written to BUILD_DIR/artifacts. Needs: clang-14, libclang-rt-14-dev,
# juce-modules-source, libcurl4-openssl-dev (Debian packages).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: scripts/fuzz.sh gif|catalogue [SECONDS] [BUILD_DIR]}"
seconds="${2:-600}"
build="${3:-$here/../build-$target-fuzz}"

case "$target" in
    gif|catalogue) ;;
    *) echo "unknown fuzz target '$target' (gif or catalogue)" >&2; exit 2 ;;
esac

launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$here/fuzz/$target" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" > /dev/null
cmake --build "$build" -j2

mkdir -p "$build/corpus" "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

"$build/${target}_fuzzer" "$build/corpus" "$here/fuzz/$target/seeds" \
    -dict="$here/fuzz/$target/$target.dict" \
    -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1
