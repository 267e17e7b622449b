#!/bin/bash
# Checks the busy indicator's GIF decoder against giflib on a large corpus: GIFs made
# with ImageMagick in a temporary folder (interlaced, local colour tables, transparency,
# minimum code sizes 2 to 8, frames smaller than the first, 1 and 100 frames, a
# 1000 x 1000 frame) plus every .gif shipped by installed Debian packages. Prints how
# many frames match.
#
#   scripts/gif-corpus-check.sh [BUILD_DIR]         build dir with gif_corpus_check (default ../build-gif)
#   scripts/gif-corpus-check.sh --make DIR [small]  only write the generated corpus to DIR
#   KEEP_CORPUS=DIR scripts/gif-corpus-check.sh     keep the generated corpus in DIR
#
# Needs: imagemagick, libgif-dev (both Debian packages).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"

# make_corpus DIR [small]: "small" keeps every file tiny (for the committed test corpus).
make_corpus() {
    local dir="$1" small="${2:-}"
    local s=64 big=1000 many=100
    if [ "$small" = small ]; then s=12; big=40; many=12; fi
    mkdir -p "$dir"
    cd "$dir"

    # Minimum code sizes 2..8 (2, 4, 8 ... 256 colours), plain and interlaced.
    for colours in 2 4 8 16 32 64 128 256; do
        local w=$s
        [ $colours -lt 128 ] || w=$((s < 32 ? 32 : s))   # room for that many colours
        convert -size ${w}x$((w * 3 / 4)) -seed $colours plasma:fractal -colors $colours +dither codesize-$colours.gif
        convert -size $((s + 3))x$((s / 2 + 5)) -seed $((colours + 50)) plasma:fractal -colors $colours \
                -interlace GIF interlaced-$colours.gif
    done

    # Frames with colour tables of their own, different sizes and code sizes.
    convert -size ${s}x${s} -seed 7 plasma:red-blue -colors 16 \
            \( -size ${s}x${s} -seed 8 plasma:green-yellow -colors 4 \) \
            \( -size ${s}x${s} -seed 9 plasma:black-white -colors 64 \) \
            \( -size ${s}x${s} -seed 10 plasma:orange-purple -colors 128 \) \
            local-tables.gif
    convert local-tables.gif -interlace GIF local-tables-interlaced.gif

    # Transparency: one transparent colour, carried through frames with and without
    # graphic control blocks of their own.
    convert -size ${s}x${s} xc:none -fill red -draw "circle $((s / 2)),$((s / 2)) $((s / 2)),2" \
            \( -size ${s}x${s} xc:none -fill blue -draw "rectangle 2,2 $((s / 2)),$((s / 2))" \) \
            \( -size ${s}x${s} -seed 11 plasma:cyan-magenta -colors 32 -transparent-color white \) \
            -dispose previous transparent.gif
    convert -size ${s}x${s} -seed 12 plasma: -colors 8 -transparent "$(convert -size ${s}x${s} -seed 12 plasma: -colors 8 -format '%[pixel:p{1,1}]' info:)" \
            transparent-opaque-pixel.gif

    # Frames smaller than the first, at offsets.
    convert -size ${s}x${s} -seed 13 plasma: -colors 32 \
            \( -size $((s / 3))x$((s / 2)) -seed 14 plasma: -colors 8 -repage +3+5 \) \
            \( -size 1x1 xc:red -repage +$((s - 1))+$((s - 1)) \) \
            \( -size $((s / 2))x2 -seed 15 plasma: -colors 4 -repage +0+$((s / 2)) \) \
            smaller-frames.gif

    # One frame; many frames with a loop count; one large frame.
    convert -size ${s}x${s} -seed 16 plasma: -colors 100 one-frame.gif
    # (frames are one plasma rolled and recoloured: plasma itself is slow to make)
    convert -size ${s}x${s} -seed 20 plasma: base.miff
    args=()
    for i in $(seq 1 $many); do args+=( \( base.miff -roll +$i+$((i * 3)) -colors $((2 + i % 200)) \) ); done
    convert -delay 5 -loop 1 "${args[@]}" many-frames.gif
    rm base.miff
    convert -size ${big}x${big} -seed 17 plasma:fractal -colors 256 large.gif
    convert -size ${big}x$((big / 2)) -seed 18 plasma:fractal -colors 16 -interlace GIF large-interlaced.gif

    # Optimised animation: frames cropped to the changed area, transparency for unchanged pixels.
    convert -size ${s}x${s} -seed 19 plasma: -colors 64 \( +clone -fill white -draw "rectangle 3,3 8,9" \) \
            \( +clone -fill black -draw "circle 9,9 9,4" \) -layers OptimizeTransparency optimised.gif
    cd - > /dev/null
}

if [ "${1:-}" = --make ]; then
    make_corpus "$2" "${3:-}"
    exit 0
fi

build="${1:-$here/../build-gif}"
checker="$build/tests/ui/gif_corpus_check"
if [ ! -x "$checker" ]; then
    cmake --build "$build" --target gif_corpus_check
fi

corpus="${KEEP_CORPUS:-$(mktemp -d)}"
[ -n "${KEEP_CORPUS:-}" ] || trap 'rm -rf "$corpus"' EXIT

make_corpus "$corpus/generated"

# GIFs shipped by installed packages.
mkdir -p "$corpus/system"
n=0
while IFS= read -r -d '' f; do
    n=$((n + 1))
    cp "$f" "$corpus/system/$n-$(basename "$f")"
done < <(find /usr /opt /etc /var/lib -xdev \( -iname '*.gif' \) -type f -print0 2>/dev/null)

echo "generated: $(ls "$corpus/generated" | wc -l) files; from installed packages: $n files"
ASAN_OPTIONS=detect_leaks=0 "$checker" "$corpus/generated" "$corpus/system"
