#!/usr/bin/env bash
# Installs what is missing, builds the updater (Release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
source scripts/env.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release -j2 --target TevraProgrammer
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: start it from a desktop session (or try: xvfb-run -a build/release/TevraProgrammer)." >&2
  exit 1
fi
exec build/release/TevraProgrammer "$@"
