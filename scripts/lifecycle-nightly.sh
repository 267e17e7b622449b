#!/usr/bin/env bash
# The random lifecycle test (tests/e2e/LifecycleTest.cpp) with more seeds and longer sequences than
# the test run has, for a nightly job:
#   scripts/lifecycle-nightly.sh [SEEDS] [STEPS]
# SEEDS: "1 2 3", "1,2,3" or "100-139" (default 100-119); STEPS per seed (default 120).
# Builds the sanitizer build's test (build/test), runs every seed (each in its own display),
# writes the whole output to build/test/lifecycle-nightly.log and ends with the figures: seeds
# run, steps, time, outcomes seen, and the failed seeds with the line that replays each.
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-100-119}
steps=${2:-120}
source scripts/env.sh

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEVRA_SANITIZE=ON > /dev/null
cmake --build build/test -j2 --target e2e_lifecycle_tests

log=build/test/lifecycle-nightly.log
started=$(date +%s)
set +e
TEVRA_LIFECYCLE_SEEDS="$seeds" TEVRA_LIFECYCLE_STEPS="$steps" build/test/tests/e2e/e2e_lifecycle_tests 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
ended=$(date +%s)

echo
echo "== lifecycle: seeds $seeds, $steps steps each, $(( (ended - started) / 60 )) min $(( (ended - started) % 60 )) s =="
grep -E '^\[ LIFECYCLE\] seed [0-9]+: ' "$log" | sed 's/^\[ LIFECYCLE\] //'
echo "outcomes over all seeds:"
grep -E '^\[ LIFECYCLE\] seed [0-9]+: ' "$log" | sed 's/.*outcomes://' | tr ';' '\n' \
  | awk -F': ' 'NF == 2 { gsub(/^ +/, "", $1); n[$1] += $2 } END { for (k in n) printf "  %s: %d\n", k, n[k] }' | sort
failed=$(grep -cE '^\[ LIFECYCLE\] seed [0-9]+: FAILED' "$log" || true)
echo "failed seeds: $failed (replay: TEVRA_LIFECYCLE_SEEDS=<seed> TEVRA_LIFECYCLE_STEPS=$steps build/test/tests/e2e/e2e_lifecycle_tests)"
exit "$status"
