#!/usr/bin/env bash
# kestrix demo: the README's main job, run exactly as written there.
source "$(dirname "$0")/lib.sh"

frame_bytes=$((1280 * 720 * 3 / 2))

if "$KESTRIX" demo 2>demo_err.txt; then
  pass "kestrix demo"
else
  fail "kestrix demo: $(cat demo_err.txt)"
fi
cat demo_err.txt
check "demo.y4m parses: 1280x720, 30 fps, 120 frames" "$CLI_CHECK" y4m demo.y4m 1280 720 30 120
if grep -q "demo: 120 frames, 1280x720 i420, [0-9.]* ms per frame" demo_err.txt && grep -qF "ffplay -vf setparams=colorspace=bt709:range=tv demo.y4m" demo_err.txt; then
  pass "summary and how to watch it"
else
  fail "summary and how to watch it"
fi

# The pattern moves: frames 1 and 61 differ, and the same frame number gives the same bytes.
header=$(($(head -n 1 demo.y4m | wc -c) + 6))
frame_at() { tail -c +$((header + $1 * (frame_bytes + 6) + 1)) demo.y4m | head -c $frame_bytes | md5sum | cut -d' ' -f1; }
if [ "$(frame_at 0)" != "$(frame_at 60)" ]; then pass "the pattern moves"; else fail "frames 1 and 61 are identical"; fi
"$KESTRIX" demo -q --frames 1 first.y4m
if [ "$(tail -c $frame_bytes first.y4m | md5sum | cut -d' ' -f1)" = "$(frame_at 0)" ]; then
  pass "the demo is deterministic"
else
  fail "two runs of frame 1 differ"
fi

# The SIMD fast paths give the scalar kernels' bytes, logo and all.
"$KESTRIX" demo -q --frames 3 fast.y4m
KESTRIX_REFERENCE=1 "$KESTRIX" demo -q --frames 3 reference.y4m
if cmp -s fast.y4m reference.y4m; then pass "fast paths and scalar kernels agree on the demo"; else
  fail "fast paths and scalar kernels differ on the demo: $(cmp fast.y4m reference.y4m | head -1)"; fi

# The frame-to-PNG command of the README, run as written, and the one the
# demo prints, give the colour bars their colours: the 75% bars (191 or 0
# in each channel) and the black bar (16), within 5 levels. Decoding as
# BT.601 instead gives the green bar 221 for 191.
readme="$(dirname "$0")/../../README.md"
# bar_colours_ok WHAT PNG
bar_colours_ok() {
  local what=$1 png=$2 ok=1 k x got
  local expected=("191 191 191" "191 191 0" "0 191 191" "0 191 0" "191 0 191" "191 0 0" "0 0 191" "16 16 16")
  ffmpeg -v error -nostdin -i "$png" -f rawvideo -pix_fmt rgb24 -y "$png.rgb"
  for k in 0 1 2 3 4 5 6 7; do
    x=$((80 + 160 * k))
    got=$(od -An -tu1 -j $(((100 * 1280 + x) * 3)) -N3 "$png.rgb" | xargs)
    if ! awk -v got="$got" -v want="${expected[$k]}" 'BEGIN { split(got, g); split(want, w);
         for (i = 1; i <= 3; i++) if (g[i] - w[i] > 5 || w[i] - g[i] > 5) exit 1 }'; then
      ok=0
      echo "$what: bar $((k + 1)) is RGB $got, expected ${expected[$k]}"
    fi
  done
  if [ $ok = 1 ]; then pass "$what: the colour bars decode to their BT.709 colours"; else fail "$what: colour bars"; fi
}
if have_ffmpeg; then
  command=$(grep -m 1 "^ffmpeg -i demo.y4m " "$readme" || true)
  if [ -n "$command" ] && (eval "$command" -y -v error -nostdin) && [ -s frame.png ]; then
    bar_colours_ok "the README's frame.png" frame.png
  else
    fail "the README's frame-to-PNG command: '$command'"
  fi
  rm -f frame.png
  command=$(sed -n 's/^ *one frame as PNG: //p' demo_err.txt)
  if [ -n "$command" ] && (eval "$command" -y -v error -nostdin) && [ -s frame.png ]; then
    bar_colours_ok "the demo's hint" frame.png
  else
    fail "the demo's frame-to-PNG hint: '$command'"
  fi
  # The README's encoder pipeline tags the stream as BT.709, limited range.
  encode=$(sed -n '/ffmpeg -f yuv4mpegpipe -i - -c:v libx264/,/out.mp4/p' "$readme" | sed 's/^ *| *//; s/\\$//' | tr '\n' ' ')
  if ffmpeg -hide_banner -encoders 2>/dev/null | grep libx264 >/dev/null && [ -n "$encode" ]; then
    "$KESTRIX" demo -q --frames 3 --y4m - | (eval "$encode" -y -v error -nostdin)
    tags=$(ffprobe -v error -select_streams v:0 -show_entries stream=color_range,color_space,color_transfer,color_primaries \
      -of csv=p=0 out.mp4)
    if [ "$tags" = "tv,bt709,bt709,bt709" ]; then pass "the README's H.264 stream is tagged $tags"; else
      fail "the README's H.264 stream is tagged '$tags' (from: $encode)"; fi
  else
    echo "note: no libx264 or no encoder example in the README, tags not checked"
  fi
  # So does every encode of raw NV12 frames (the Python section's), run on
  # the demo's frames of that size.
  awk '/\\$/ { sub(/\\$/, ""); line = line $0; next } { print line $0; line = "" }' "$readme" |
    sed 's/  */ /g' | grep '^ffmpeg -f rawvideo -pixel_format nv12 .* -c:v ' >nv12_encodes.txt || true
  if ffmpeg -hide_banner -encoders 2>/dev/null | grep libx264 >/dev/null && [ -s nv12_encodes.txt ]; then
    while read -r encode; do
      size=$(echo "$encode" | sed -n 's/.*-video_size \([0-9]*x[0-9]*\).*/\1/p')
      input=$(echo "$encode" | sed -n 's/.* -i \([^ ]*\) .*/\1/p')
      output=${encode##* }
      rm -f "$output"
      if [ "$size" = 1280x720 ] && "$KESTRIX" demo -q --frames 3 --format nv12 "$input" &&
        (eval "$encode" -y -v error -nostdin </dev/null); then
        tags=$(ffprobe -v error -select_streams v:0 -show_entries stream=color_range,color_space,color_transfer,color_primaries \
          -of csv=p=0 "$output")
        if [ "$tags" = "tv,bt709,bt709,bt709" ]; then pass "the README's NV12 encode is tagged $tags"; else
          fail "the README's NV12 encode is tagged '$tags' (from: $encode)"; fi
      else
        fail "the README's NV12 encode did not run on the demo's 1280x720 frames: $encode"
      fi
    done <nv12_encodes.txt
  fi
fi

if command -v ffprobe >/dev/null 2>&1; then
  probed=$(ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=width,height,pix_fmt,color_range,nb_read_frames -of csv=p=0 demo.y4m)
  if [ "$probed" = "1280,720,yuv420p,tv,120" ]; then pass "ffprobe reads demo.y4m: $probed"; else
    fail "ffprobe reads demo.y4m as '$probed'"; fi
  probed=$("$KESTRIX" demo -q --frames 3 --y4m - | ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 -)
  if [ "$probed" = 3 ]; then pass "demo --y4m - | ffprobe: 3 frames"; else fail "demo --y4m - | ffprobe: '$probed'"; fi
else
  echo "note: ffprobe not found, checked with our own parser only"
fi

finish
