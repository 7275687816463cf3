#!/usr/bin/env bash
# Real interop with FFmpeg: frames piped out of ffmpeg into kestrix convert,
# and kestrix's output read back by ffmpeg and ffprobe. The planes must be
# where a real consumer expects them: compared with FFmpeg's own BT.709
# limited-range conversion of the same source at the same size, every plane
# reaches a PSNR of 35 dB.
source "$(dirname "$0")/lib.sh"

if ! have_ffmpeg; then
  echo "skipped: ffmpeg not found (install ffmpeg to run the interop tests)"
  exit 77
fi

MIN_PSNR=35
SOURCE=(-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 10)
RAW_IN=(--input-size 1280x720 --input-format bgra --size 640x360)

# FFmpeg's reference: the same source, area-averaged to 640x360, BT.709 limited.
ffmpeg -v error -nostdin "${SOURCE[@]}" \
  -vf scale=640:360:flags=area:out_color_matrix=bt709:out_range=tv,format=yuv420p \
  -f yuv4mpegpipe -y reference.y4m

# psnr_of WHAT INPUT_ARGS...: prints "y u v" of INPUT against the reference.
psnr_of() {
  local what=$1
  shift
  ffmpeg -hide_banner -nostdin "$@" -i reference.y4m \
    -lavfi "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr" -f null - 2>"psnr_$what.log" || true
  sed -n 's/.*PSNR y:\([0-9.inf]*\) u:\([0-9.inf]*\) v:\([0-9.inf]*\) .*/\1 \2 \3/p' "psnr_$what.log" | tail -n 1
}

# at_least WHAT "Y U V": every plane reaches MIN_PSNR.
at_least() {
  local what=$1 values=$2
  if [ -z "$values" ]; then
    fail "$what: no PSNR from ffmpeg: $(tail -n 3 "psnr_$what.log")"
    return
  fi
  if echo "$values" | awk -v min=$MIN_PSNR '{ for (i = 1; i <= 3; i++) { v = ($i == "inf") ? 1e9 : $i; if (v < min) exit 1 } }'; then
    pass "$what: PSNR y u v = $values dB (at least $MIN_PSNR)"
  else
    fail "$what: PSNR y u v = $values dB, below $MIN_PSNR"
  fi
}

# ffprobe's view: "width height pix_fmt frames range".
probe() {
  ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=width,height,pix_fmt,nb_read_frames,color_range -of default=nw=1:nk=0 "$1" |
    awk -F= '{ v[$1] = $2 } END { print v["width"], v["height"], v["pix_fmt"], v["nb_read_frames"], v["color_range"] }'
}

# I420 in Y4M, straight from an ffmpeg pipe.
if ffmpeg -v error -nostdin "${SOURCE[@]}" -f rawvideo -pix_fmt bgra - |
  "$KESTRIX" convert -q "${RAW_IN[@]}" --fps 25 - i420.y4m; then
  pass "ffmpeg | kestrix convert - i420.y4m"
  got=$(probe i420.y4m)
  if [ "$got" = "640 360 yuv420p 10 tv" ]; then pass "ffprobe: $got"; else fail "ffprobe says '$got', expected '640 360 yuv420p 10 tv'"; fi
  check "own parse of the Y4M header" "$CLI_CHECK" y4m i420.y4m 640 360 25 10
  at_least i420 "$(psnr_of i420 -i i420.y4m)"
else
  fail "ffmpeg | kestrix convert - i420.y4m"
fi

# NV12, read back by ffmpeg as raw nv12.
if ffmpeg -v error -nostdin "${SOURCE[@]}" -f rawvideo -pix_fmt bgra - |
  "$KESTRIX" convert -q "${RAW_IN[@]}" - out.nv12; then
  expect_size "nv12 output holds 10 frames" out.nv12 $((10 * 640 * 360 * 3 / 2))
  at_least nv12 "$(psnr_of nv12 -f rawvideo -pixel_format nv12 -video_size 640x360 -framerate 25 -i out.nv12)"
else
  fail "ffmpeg | kestrix convert - out.nv12"
fi

# 24-bit pixels.
if ffmpeg -v error -nostdin "${SOURCE[@]}" -f rawvideo -pix_fmt bgr24 - |
  "$KESTRIX" convert -q --input-size 1280x720 --input-format bgr24 --size 640x360 --fps 25 - bgr24.y4m; then
  at_least bgr24 "$(psnr_of bgr24 -i bgr24.y4m)"
else
  fail "ffmpeg bgr24 | kestrix convert"
fi

# A bottom-up source: ffmpeg flips the rows, --bottom-up restores them.
if ffmpeg -v error -nostdin "${SOURCE[@]}" -vf vflip -f rawvideo -pix_fmt bgra - |
  "$KESTRIX" convert -q "${RAW_IN[@]}" --bottom-up --y4m --fps 25 - - >bottom_up.y4m; then
  at_least bottom_up "$(psnr_of bottom_up -i bottom_up.y4m)"
else
  fail "ffmpeg vflip | kestrix convert --bottom-up"
fi
# The comparison can tell: the same flipped rows without --bottom-up stay upside down.
ffmpeg -v error -nostdin "${SOURCE[@]}" -vf vflip -f rawvideo -pix_fmt bgra - |
  "$KESTRIX" convert -q "${RAW_IN[@]}" --fps 25 - upside_down.y4m
y_upside_down=$(psnr_of upside_down -i upside_down.y4m | awk '{ print $1 }')
if awk -v v="$y_upside_down" 'BEGIN { exit !(v != "" && v < 30) }'; then
  pass "without --bottom-up the flipped source scores low (Y $y_upside_down dB)"
else
  fail "without --bottom-up the flipped source should score below 30 dB, got '$y_upside_down'"
fi

# kestrix's Y4M on standard output feeds ffmpeg directly.
if "$KESTRIX" convert -q "${RAW_IN[@]}" --y4m --fps 25 - - < <(ffmpeg -v error -nostdin "${SOURCE[@]}" -f rawvideo -pix_fmt bgra -) |
  ffmpeg -v error -nostdin -f yuv4mpegpipe -i - -f framemd5 - >framemd5.txt; then
  frames=$(grep -c '^0,' framemd5.txt || true)
  if [ "$frames" = 10 ]; then pass "kestrix | ffmpeg reads 10 frames"; else fail "kestrix | ffmpeg read $frames frames"; fi
else
  fail "kestrix --y4m - | ffmpeg -i -"
fi

finish
