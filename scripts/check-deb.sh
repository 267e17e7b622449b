#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage (debian/) from a copy of the sources in
# build/package/, so the source tree gets no build files; checks it and its source package with
# lintian (any error or warning fails, info and pedantic tags are shown), validates the AppStream metadata and the
# desktop entry, installs it with apt-get as a user would on Debian 12, starts the installed
# program under Xvfb and keeps a screenshot of its window; then removes the package again unless
# it was installed before (or TEVRA_KEEP_PACKAGE=1).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --test
source scripts/env.sh
# debhelper gives the build an empty HOME of its own: ccache keeps its usual folder only when named.
command -v ccache > /dev/null && export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
build=build/package
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)

src=$build/src
rm -rf "$build"
mkdir -p "$src"
tar --exclude-vcs --exclude=./build -cf - . | tar -xf - -C "$src"
# The source package too, before the build adds to the copy: lintian checks debian/ through it.
(cd "$build" && dpkg-source -b "$(basename "$src")" > dpkg-source.log 2>&1) || { cat "$build/dpkg-source.log" >&2; exit 1; }
echo "building the package (log: $build/dpkg-buildpackage.log)"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=2 ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b \
   > ../dpkg-buildpackage.log 2>&1) || { tail -n 60 "$build/dpkg-buildpackage.log" >&2; exit 1; }
deb=$PWD/$build/tevra-programmer_${version}_${arch}.deb
changes=$PWD/$build/tevra-programmer_${version}_${arch}.changes
dsc=$PWD/$build/tevra-programmer_${version}.dsc
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Depends Built-Using
[ -e "$PWD/$build/tevra-programmer-dbgsym_${version}_${arch}.deb" ] || { echo "no -dbgsym package" >&2; exit 1; }

# Every tag is shown; an error or a warning fails the check.
echo "lintian:"
lintian_status=0
lintian -I --pedantic --fail-on error,warning "$changes" "$dsc" > "$build/lintian.txt" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$build/lintian.txt" || echo "  no tags"
[ "$lintian_status" -eq 0 ] || { echo "lintian: errors or warnings (above)" >&2; exit 1; }

# What the package installs, checked as installed: the metainfo with its desktop entry.
tree=$src/debian/tevra-programmer
metainfo=$(ls "$tree"/usr/share/metainfo/*.metainfo.xml)
appstreamcli validate --no-net --pedantic "$metainfo" | tee "$build/appstream.txt"
! grep -q '^[EW]:' "$build/appstream.txt" || { echo "appstream: errors or warnings (above)" >&2; exit 1; }
appstreamcli validate-tree --no-net "$tree" > "$build/appstream-tree.txt" \
  || { cat "$build/appstream-tree.txt" >&2; exit 1; }
for desktop in "$tree"/usr/share/applications/*.desktop; do
  out=$(desktop-file-validate "$desktop" 2>&1) || { echo "$out" >&2; exit 1; }
  [ -z "$out" ] || { echo "desktop-file-validate: $out" >&2; exit 1; }
done

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
was_installed=no
dpkg-query -W -f='${Status}' tevra-programmer 2>/dev/null | grep -q "install ok installed" && was_installed=yes
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$deb"

for f in /usr/bin/TevraProgrammer /usr/libexec/tevra-programmer/TevraProgrammer \
         /usr/libexec/tevra-programmer/ajax-loader.gif /usr/lib/udev/rules.d/70-tevra-instruments.rules \
         /usr/share/applications/invalid.tevra.programmer.desktop \
         /usr/share/metainfo/invalid.tevra.programmer.metainfo.xml \
         /usr/share/icons/hicolor/256x256/apps/tevra-programmer.png \
         /usr/bin/tevra-flash /usr/share/man/man1/tevra-flash.1.gz /usr/share/man/man1/TevraProgrammer.1.gz \
         /usr/share/bash-completion/completions/tevra-flash \
         /usr/share/doc/tevra-programmer/copyright /usr/share/doc/tevra-programmer/changelog.gz; do
  [ -e "$f" ] || { echo "missing after install: $f" >&2; exit 1; }
  dpkg -S "$f" > /dev/null || { echo "not in the package: $f" >&2; exit 1; }
done

# The command-line twin runs from the package without a display, and bash-completion finds
# its completion where it loads completions on demand.
env -u DISPLAY /usr/bin/tevra-flash --help > /dev/null
env -u DISPLAY /usr/bin/tevra-flash write --help > /dev/null
bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader tevra-flash; complete -p tevra-flash' \
  | grep -q _tevra_flash || { echo "bash-completion does not load the completion of tevra-flash" >&2; exit 1; }

TEVRA_BIN=/usr/bin/TevraProgrammer SHOT_DELAY=3 scripts/screenshot.sh "$build/installed.png"

if [ "$was_installed" = no ] && [ "${TEVRA_KEEP_PACKAGE:-0}" != 1 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq tevra-programmer > /dev/null
fi
echo "the installed package started; screenshot: $build/installed.png"
