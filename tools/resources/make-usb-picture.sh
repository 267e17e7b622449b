#!/usr/bin/env bash
# Draws the start screen's "connect the USB cable" picture (524 x 524 RGBA PNG).
set -euo pipefail
out=${1:-usb-connect.png}
convert -size 524x524 xc:none \
  -fill '#2b3238' -draw 'circle 262,262 262,6' \
  -fill '#3a444c' -draw 'circle 262,262 262,30' \
  -stroke '#9aa3a8' -strokewidth 26 -fill none -draw "path 'M 262,520 C 262,470 262,440 262,400'" \
  -stroke none -fill '#9aa3a8' -draw 'roundrectangle 236,360 288,410 8,8' \
  -fill '#ffffff' -draw 'roundrectangle 206,190 318,370 14,14' \
  -fill '#ffffff' -draw 'rectangle 222,110 302,196' \
  -fill '#3a444c' -draw 'rectangle 236,128 254,150' -draw 'rectangle 270,128 288,150' \
  -fill '#00eaff' -draw 'polygon 140,150 100,240 135,240 110,320 185,215 148,215 172,150' \
  -fill '#00eaff' -draw 'polygon 384,150 352,215 389,215 340,320 424,240 389,240 414,150' \
  -define png:color-type=6 PNG32:"$out"
