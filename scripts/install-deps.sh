#!/usr/bin/env bash
# Installs the Debian 12 packages the build (and, with --test, the tests) need.
# Only missing packages are installed; apt-get update runs first when something is missing.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build ccache pkg-config
  juce-modules-source libusb-1.0-0-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libfontconfig-dev libfreetype-dev libx11-dev libxrandr-dev libxinerama-dev
  libxcursor-dev libxext-dev libgl-dev libpng-dev libjpeg-dev
  fonts-noto-cjk
  # the translation catalogue: msgfmt, and the metadata's translation rules for msgfmt --xml
  gettext appstream
)
test_packages=(
  libgtest-dev libgmock-dev googletest
  libumockdev-dev umockdev usbutils dfu-util
  xvfb xauth x11-utils xdotool imagemagick tesseract-ocr tesseract-ocr-chi-sim
  libgif-dev python3 file openbox openssl bash-completion
  # the Debian package: built, linted, its metadata validated (scripts/check-deb.sh)
  dpkg-dev debhelper fakeroot lintian appstream desktop-file-utils
)

packages=("${build_packages[@]}")
[ "${1:-}" = "--test" ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
