#!/usr/bin/env bash
# Draws the busy spinner: 12 frames of a ring of dots with one bright dot moving round.
set -euo pipefail
out=${1:-ajax-loader.gif}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
for f in $(seq 0 11); do
  args=()
  for d in $(seq 0 11); do
    a=$(python3 -c "import math;print(math.radians($d*30))")
    x=$(python3 -c "import math;print(round(16+11*math.sin($a),1))")
    y=$(python3 -c "import math;print(round(16-11*math.cos($a),1))")
    age=$(( (f - d + 12) % 12 ))
    shade=$(( 255 - age * 16 ))
    [ $shade -lt 60 ] && shade=60
    args+=(-fill "rgb(0,$shade,$shade)" -draw "circle $x,$y $x,$(python3 -c "print($y+2.6)")")
  done
  convert -size 32x32 xc:none "${args[@]}" "$tmp/f$(printf %02d $f).png"
done
convert -delay 6 -loop 0 -dispose background "$tmp"/f*.png "$out"
