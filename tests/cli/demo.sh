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
