#!/usr/bin/env bash
# Installs what is missing, then runs every check:
#   1. all tests built with AddressSanitizer + UndefinedBehaviorSanitizer (build/test);
#   2. all tests again built with ThreadSanitizer (build/tsan);
#   3. the Debian package: built, installed with apt-get, started under Xvfb (scripts/check-deb.sh).
# Tests that need a display run under Xvfb; the end-to-end tests start displays of their own.
# Arguments go to ctest (for example -R Dfu); TEVRA_SKIP_TSAN=1 or TEVRA_SKIP_DEB=1 leave a step out.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --test
source scripts/env.sh

run_suite() {
  local build=$1; shift
  cmake --build "$build" -j2
  (cd "$build" && xvfb-run -a -s "-screen 0 1440x900x24" ctest --output-on-failure -j2 --timeout 600 "$@")
}

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEVRA_SANITIZE=ON > /dev/null
run_suite build/test "$@"

if [ "${TEVRA_SKIP_TSAN:-0}" != 1 ]; then
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTEVRA_TSAN=ON > /dev/null
  # The end-to-end run under a window manager and the random lifecycle are left to the first pass:
  # they check windows, states and memories, not threads.
  TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp halt_on_error=0" run_suite build/tsan -LE 'e2e-wm|lifecycle' "$@"
fi

if [ "${TEVRA_SKIP_DEB:-0}" != 1 ]; then
  ./scripts/check-deb.sh
fi
