#!/usr/bin/env bash
# The Y4M stream header: exact bytes, our own parse of every frame marker, and
# ffprobe's reading of it when ffprobe is on the machine.
source "$(dirname "$0")/lib.sh"

"$CLI_CHECK" make-raw in.raw 32 16 bgr24 4

# size, --fps as given, the rate as the header writes it
for case in "32x16 30 30:1" "16x8 25 25:1" "64x32 60 60:1" "32x16 1 1:1" "32x16 30000/1001 30000:1001" \
            "32x16 29.97 30000:1001" "32x16 23.976 24000:1001" "32x16 59.94 60000:1001" "32x16 12.5 25:2" \
            "32x16 60/2 30:1" "32x16 30.0 30:1" "32x16 29.9 299:10" "32x16 0.5 1:2"; do
  read -r size fps rate <<<"$case"
  w=${size%x*}
  h=${size#*x}
  out="h_${size}_${rate/:/_}.y4m"
  if ! "$KESTRIX" convert -q --input-size 32x16 --input-format bgr24 --size "$size" --fps "$fps" in.raw "$out"; then
    fail "convert to $out"
    continue
  fi
  want="YUV4MPEG2 W$w H$h F$rate Ip A1:1 C420jpeg XCOLORRANGE=LIMITED"
  got=$(head -n 1 "$out")
  if [ "$got" = "$want" ]; then pass "header of $out: $got"; else fail "header of $out: '$got', expected '$want'"; fi
  check "own parse of $out" "$CLI_CHECK" y4m "$out" "$w" "$h" "$rate" 4
  expect_size "$out is header, markers and planes" "$out" $((${#want} + 1 + 4 * (6 + w * h * 3 / 2)))
  if command -v ffprobe >/dev/null 2>&1; then
    probed=$(ffprobe -v error -select_streams v:0 -count_frames \
      -show_entries stream=width,height,pix_fmt,color_range,r_frame_rate,nb_read_frames -of csv=p=0 "$out")
    # csv order follows ffprobe's stream field order
    expected="$w,$h,yuv420p,tv,${rate/:/\/},4"
    if [ "$probed" = "$expected" ]; then pass "ffprobe reads $out: $probed"; else
      fail "ffprobe reads $out as '$probed', expected '$expected'"; fi
  fi
done
command -v ffprobe >/dev/null 2>&1 || echo "note: ffprobe not found, checked with our own parser only"

finish
