#!/usr/bin/env bash
# PNG pictures are decoded as PNG readers show them: 8-bit sRGB, whatever the
# bit depth, colour type or interlacing. Each picture goes through kestrix
# convert twice, once as the PNG and once as ffmpeg's BGRA decoding of it;
# the two outputs differ by at most one level (ffmpeg truncates 16-bit
# samples, libpng rounds them). A gAMA chunk is honoured, which ffmpeg does
# not do, so those pictures are compared with the same picture corrected to
# sRGB beforehand.
source "$(dirname "$0")/lib.sh"

W=66
H=44

# convert_png NAME: NAME.png -> NAME.yuv at the same size.
convert_png() { "$KESTRIX" convert -q "$1.png" "$1.yuv"; }

# colour depth interlace chunk
if have_ffmpeg; then
  while read -r colour depth interlace chunk; do
    [ -z "$colour" ] && continue
    name="${colour}_${depth}_${interlace}_$chunk"
    "$CLI_CHECK" make-png-full "$name.png" $W $H "$colour" "$depth" "$interlace" "$chunk"
    ffmpeg -v error -nostdin -y -i "$name.png" -f rawvideo -pix_fmt bgra "$name.bgra"
    if convert_png "$name" &&
      "$KESTRIX" convert -q --input-size ${W}x$H --input-format bgra "$name.bgra" "$name.ffmpeg.yuv"; then
      check "$name: as ffmpeg decodes it" "$CLI_CHECK" diff "$name.yuv" "$name.ffmpeg.yuv" 1
    else
      fail "$name: convert"
    fi
  done <<'TABLE'
rgb     16 none  none
rgba    16 none  none
rgb     16 none  srgb
grey    16 none  none
greya   16 none  none
rgba    16 adam7 none
rgb      8 none  none
rgb      8 adam7 none
greya    8 none  none
grey     8 none  none
grey     2 none  none
grey     1 adam7 none
palette  8 none  none
palette  4 adam7 none
TABLE
else
  echo "note: ffmpeg not found, decoding not compared with ffmpeg's"
fi

# gAMA: linear (1.0) and another gamma, corrected to sRGB; libpng's 16-bit
# gamma tables round a little differently from the exact power, hence 3 (as
# measured through the exports' bicubic at 1:1, which these pictures keep:
# the area's 1:1 copy shows libpng's rounding a level more near black).
for gamma in 1.0 0.8; do
  "$CLI_CHECK" make-png-full "gamma_$gamma.png" $W $H rgb 16 none "gamma=$gamma"
  "$CLI_CHECK" make-png-full "shown_$gamma.png" $W $H rgb 16 none "asif=$gamma"
  if "$KESTRIX" convert -q --filter specified "gamma_$gamma.png" "gamma_$gamma.yuv" &&
    "$KESTRIX" convert -q --filter specified "shown_$gamma.png" "shown_$gamma.yuv"; then
    check "gAMA $gamma is corrected to sRGB" "$CLI_CHECK" diff "gamma_$gamma.yuv" "shown_$gamma.yuv" 3
  else
    fail "gAMA $gamma: convert"
  fi
done

finish
