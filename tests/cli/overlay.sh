#!/usr/bin/env bash
# --overlay: the logo is premultiplied and lands upright where the library
# blends it. The source is flat grey, so every resizing kernel leaves it flat
# and only the logo decides the bytes under it.
source "$(dirname "$0")/lib.sh"

"$CLI_CHECK" make-png gray.png gray 64 48
"$CLI_CHECK" make-png logo.png logo 16 8        # top half white, bottom half black, opaque
"$CLI_CHECK" make-png half.png halfwhite 16 8   # white at alpha 128
"$CLI_CHECK" make-png huge.png logo 128 96      # larger than the frame
# A raw grey frame for --bottom-up.
head -c $((64 * 48 * 4)) /dev/zero | tr '\0' '\200' >gray.raw

Y() { "$CLI_CHECK" expect "$1" i420 64 48 0 y "${@:2}"; }

# A top-down frame: the logo ends at the right edge, one row above the last
# row, its top row first: white on rows 39-42, black on rows 43-46.
check "overlay on a top-down frame" "$KESTRIX" convert -q --overlay logo.png gray.png top.yuv
check "white half on rows 39-42 at the right" Y top.yuv 48 39 64 43 235 235
check "black half on rows 43-46 at the right" Y top.yuv 48 43 64 47 16 16
check "last row untouched" Y top.yuv 48 47 64 48 120 135
check "left of the logo untouched" Y top.yuv 0 39 48 47 120 135
check "above the logo untouched" Y top.yuv 48 0 64 39 120 135

# A bottom-up frame is turned over after blending, which brings the logo to
# the top right, one row below the top edge; it still reads upright.
check "overlay on a bottom-up frame" \
  "$KESTRIX" convert -q --input-size 64x48 --input-format bgra --bottom-up --overlay logo.png gray.raw bottom.yuv
check "bottom-up: white half on rows 1-4" Y bottom.yuv 48 1 64 5 235 235
check "bottom-up: black half on rows 5-8" Y bottom.yuv 48 5 64 9 16 16
check "bottom-up: first row untouched" Y bottom.yuv 48 0 64 1 120 135

# Straight alpha is premultiplied: half-opaque white over grey 128 is about
# 128 + 64 = 192 (Y near 180); unpremultiplied it would saturate at 255 (Y 235).
check "half-opaque overlay" "$KESTRIX" convert -q --overlay half.png --filter area gray.png half.yuv
check "half-opaque white blends to about Y 180" Y half.yuv 48 39 64 47 176 184

# An overlay larger than the frame is clipped at the left and top: of the
# 128x96 logo only the lower left part of its black half fits, on rows 0-46.
check "overlay larger than the frame" "$KESTRIX" convert -q --overlay huge.png gray.png huge.yuv
expect_size "clipped overlay frame" huge.yuv $((64 * 48 * 3 / 2))
check "clipped overlay: black on rows 0-46" Y huge.yuv 0 0 64 47 16 16
check "clipped overlay: last row untouched" Y huge.yuv 0 47 64 48 120 135

finish
