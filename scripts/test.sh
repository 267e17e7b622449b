#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs every test; tests that need a display run under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --test
source scripts/env.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEVRA_SANITIZE=ON
cmake --build "$build" -j2
cd "$build"
xvfb-run -a -s "-screen 0 1440x900x24" ctest --output-on-failure -j2 --timeout 600 "$@"
