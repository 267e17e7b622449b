#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get as a user would on Debian 12, starts
# the installed program under Xvfb and keeps a screenshot of its window; then removes the
# package again unless it was installed before (or TEVRA_KEEP_PACKAGE=1).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --test
source scripts/env.sh
build=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr > /dev/null
cmake --build "$build" -j2 --target TevraProgrammer tevra-flash
rm -f "$build"/tevra-programmer_*.deb
(cd "$build" && cpack -G DEB > cpack.log) || { cat "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$PWD/$build"/tevra-programmer_*.deb)
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
was_installed=no
dpkg-query -W -f='${Status}' tevra-programmer 2>/dev/null | grep -q "install ok installed" && was_installed=yes
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$deb"

for f in /usr/bin/TevraProgrammer /usr/libexec/tevra-programmer/TevraProgrammer \
         /usr/libexec/tevra-programmer/ajax-loader.gif /usr/lib/udev/rules.d/70-tevra-instruments.rules \
         /usr/share/applications/tevra-programmer.desktop /usr/share/icons/hicolor/256x256/apps/tevra-programmer.png \
         /usr/bin/tevra-flash /usr/share/man/man1/tevra-flash.1; do
  [ -e "$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done

# The command-line twin runs from the package without a display.
env -u DISPLAY /usr/bin/tevra-flash --help > /dev/null
env -u DISPLAY /usr/bin/tevra-flash write --help > /dev/null
dpkg -L tevra-programmer | grep -qx /usr/share/man/man1/tevra-flash.1 || { echo "the man page is not in the package" >&2; exit 1; }

TEVRA_BIN=/usr/bin/TevraProgrammer SHOT_DELAY=3 scripts/screenshot.sh "$build/installed.png"

if [ "$was_installed" = no ] && [ "${TEVRA_KEEP_PACKAGE:-0}" != 1 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq tevra-programmer > /dev/null
fi
echo "the installed package started; screenshot: $build/installed.png"
