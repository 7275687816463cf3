#!/usr/bin/env bash
# Every input kind (PNG, raw file, raw standard input) and every output kind
# (.y4m, .yuv, .i420, .nv12, raw and Y4M standard output), end to end.
source "$(dirname "$0")/lib.sh"

"$CLI_CHECK" make-png halves.png halves 64 48
"$CLI_CHECK" make-png palette.png palette 64 48
"$CLI_CHECK" make-png gray.png gray 64 48
"$CLI_CHECK" make-raw bgra.raw 64 48 bgra 3
"$CLI_CHECK" make-raw bgr24_padded.raw 64 48 bgr24 2 200
frame_64x48=4608
frame_32x24=1152
frame_96x72=10368

# PNG in.
check "png -> y4m at the input size" "$KESTRIX" convert -q halves.png same.y4m
check "png -> y4m parses" "$CLI_CHECK" y4m same.y4m 64 48 30 1
halves_ok "png -> y4m" same.y4m y4m 64 48 0

check "png -> yuv, shrunk" "$KESTRIX" convert -q --size 32x24 halves.png small.yuv
expect_size "png -> yuv is one I420 frame" small.yuv $frame_32x24
halves_ok "png -> yuv" small.yuv i420 32 24 0

check "palette png -> i420, enlarged" "$KESTRIX" convert -q --size=96x72 palette.png big.i420
expect_size "palette png -> i420" big.i420 $frame_96x72
halves_ok "palette png -> i420" big.i420 i420 96 72 0

"$CLI_CHECK" make-png odd.png halves 63 47
check "odd-sized png -> even --size" "$KESTRIX" convert -q --size 64x48 odd.png odd_in.yuv
expect_size "odd-sized png -> even --size" odd_in.yuv $frame_64x48
halves_ok "odd-sized png -> even --size" odd_in.yuv i420 64 48 0

check "grey png -> nv12" "$KESTRIX" convert -q gray.png gray.nv12
expect_size "grey png -> nv12" gray.nv12 $frame_64x48
# 126, or 131 with the bicubic scaler's lift at 1:1.
check "grey 128 gives Y 126 to 131" "$CLI_CHECK" expect gray.nv12 nv12 64 48 0 y 0 0 64 48 124 133
check "grey gives neutral chroma" "$CLI_CHECK" expect gray.nv12 nv12 64 48 0 u 0 0 32 24 127 129

# Raw file in.
check "raw bgra file -> nv12" "$KESTRIX" convert -q --input-size 64x48 --input-format bgra --size 32x24 bgra.raw three.nv12
expect_size "raw bgra -> nv12 holds three frames" three.nv12 $((3 * frame_32x24))
for f in 0 1 2; do halves_ok "raw bgra -> nv12 frame $f" three.nv12 nv12 32 24 $f; done

check "raw bgr24 with row padding -> yuv as nv12" \
  "$KESTRIX" convert -q --input-size 64x48 --input-format bgr24 --input-stride 200 --format nv12 bgr24_padded.raw padded.yuv
expect_size "padded bgr24 -> yuv" padded.yuv $((2 * frame_64x48))
halves_ok "padded bgr24 -> nv12 frame 1" padded.yuv nv12 64 48 1

check "--frames stops early" "$KESTRIX" convert -q --input-size 64x48 --input-format bgra --frames 2 bgra.raw two.i420
expect_size "--frames 2" two.i420 $((2 * frame_64x48))

check "--bottom-up" "$KESTRIX" convert -q --input-size 64x48 --input-format bgra --bottom-up bgra.raw flipped.i420
halves_ok "--bottom-up turns the rows over" flipped.i420 i420 64 48 2 flipped

# Standard input and standard output.
if "$KESTRIX" convert -q --input-size 64x48 --input-format bgra --size 32x24 - - <bgra.raw >stdout.i420; then
  expect_size "stdin -> stdout raw" stdout.i420 $((3 * frame_32x24))
  halves_ok "stdin -> stdout raw" stdout.i420 i420 32 24 1
else
  fail "stdin -> stdout raw"
fi
if cat bgra.raw | "$KESTRIX" convert -q --input-size 64x48 --input-format bgra --y4m --fps 25 - - | cat >stdout.y4m; then
  check "pipe -> stdout --y4m parses" "$CLI_CHECK" y4m stdout.y4m 64 48 25 3
  halves_ok "pipe -> stdout --y4m" stdout.y4m y4m 64 48 2
else
  fail "pipe -> stdout --y4m"
fi

# Every resizing kernel the help lists, both ways.
filters=$("$KESTRIX" convert --help | sed -n '/^filters:/,$p' | awk 'NR > 1 { print $1 }')
for want in auto specified cubic bicubic area bilinear bicubic24 bspline; do
  if grep -qx "$want" <<<"$filters"; then pass "the help lists --filter $want"; else fail "the help lists --filter $want"; fi
done
for filter in $filters; do
  for size in 32x24 96x72; do
    w=${size%x*}
    h=${size#*x}
    if "$KESTRIX" convert -q --filter "$filter" --size "$size" halves.png "f_${filter}_$size.yuv"; then
      expect_size "--filter $filter to $size" "f_${filter}_$size.yuv" $((w * h * 3 / 2))
      halves_ok "--filter $filter to $size" "f_${filter}_$size.yuv" i420 "$w" "$h" 0
    else
      fail "--filter $filter to $size"
    fi
  done
done

# The right edge: the tool hands its frames over with room for two more
# pixels a row, which the library fills with the row's last pixel, so the
# bicubic taps past the last column read the right channel. A picture flat along its rows stays flat to
# its last column (without the room a 32-bit frame's last columns take its
# alpha byte). The first columns are left out: there the taps before the row
# read the first pixel's blue byte. Rows 0-40 of 96 lie in the top half of
# the halves pictures.
"$CLI_CHECK" make-raw bgr24.raw 64 48 bgr24 1
while read -r name rows input; do
  [ -z "$name" ] && continue
  # shellcheck disable=SC2086
  for filter in bicubic cubic auto; do
    if "$KESTRIX" convert -q --filter $filter --size 128x96 $input "edge_${name}_$filter.yuv"; then
      ok=1
      for plane in y u v; do
        # The taps before the row read the first pixel's blue byte in the
        # exports' bicubic only; the cubic repeats the first pixel.
        if [ $plane = y ]; then first=4 limit=$rows; else first=2 limit=$((rows / 2)); fi
        [ $filter = bicubic ] || first=0
        "$CLI_CHECK" flat "edge_${name}_$filter.yuv" i420 128 96 0 $plane $first 0 "$limit" || ok=0
      done
      if [ $ok = 1 ]; then pass "edges of $name with $filter: rows flat to the last column"; else fail "edges of $name with $filter"; fi
    else
      fail "convert for the edges of $name with $filter"
    fi
  done
done <<'TABLE'
png_grey     96 gray.png
raw_bgra     40 --input-size=64x48 --input-format=bgra bgra.raw
raw_bgr24    40 --input-size=64x48 --input-format=bgr24 bgr24.raw
padded_bgr24 40 --input-size=64x48 --input-format=bgr24 --input-stride=200 bgr24_padded.raw
TABLE

# The summary line and info.
"$KESTRIX" convert --input-size 64x48 --input-format bgra --size 32x24 bgra.raw s.nv12 2>summary.txt
if grep -q "converted 3 frames, 32x24 nv12, [0-9.]* ms per frame" summary.txt; then pass "summary line"; else
  fail "summary line: $(cat summary.txt)"; fi
# Progress shows on a terminal only.
if command -v script >/dev/null 2>&1; then
  # script(1) gives the tool a terminal; it needs a readable standard input.
  script -qec "$KESTRIX convert --input-size 64x48 --input-format bgra bgra.raw tty.yuv" /dev/null </dev/null \
    >tty.txt 2>&1 || true
  if [ ! -s tty.txt ]; then
    echo "note: script(1) ran nothing here, progress on a terminal not checked"
  elif grep -q "frames* *[0-9.]* fps *[0-9.]* s elapsed" tty.txt; then
    pass "progress on a terminal"
  else
    fail "progress on a terminal: $(cat -v tty.txt)"
  fi
  script -qec "$KESTRIX convert halves.png -" /dev/null </dev/null >tty_stdout.txt 2>&1 || true
  if [ ! -s tty_stdout.txt ]; then
    echo "note: script(1) ran nothing here, output to a terminal not checked"
  elif grep -q "standard output is a terminal" tty_stdout.txt; then
    pass "frames are not sent to a terminal"
  else
    fail "frames are not sent to a terminal: $(head -c 200 tty_stdout.txt | cat -v)"
  fi
  if grep -q "elapsed" summary.txt; then fail "progress when standard error is a file"; else
    pass "no progress when standard error is a file"; fi
fi
# Help for the tool and for each command, on standard output, status 0.
while IFS='|' read -r expected command; do
  if out=$($KESTRIX $command) && grep -qE "$expected" <<<"$out"; then pass "kestrix $command"; else
    fail "kestrix $command: $(head -n 2 <<<"$out")"; fi
done <<'TABLE'
^usage: kestrix convert \[options\] INPUT OUTPUT|convert --help
^usage: kestrix convert |convert -h
^usage: kestrix convert |convert --size 64x48 --help a.png b.y4m
^usage: kestrix demo \[options\] \[OUTPUT\]|demo --help
^usage: kestrix convert |help convert
^usage: kestrix demo |help demo
kestrix COMMAND --help|--help
^kestrix [0-9]+\.[0-9]+|--version
TABLE
"$KESTRIX" info >info.txt
if grep -q "^kestrix [0-9]" info.txt && grep -q "^device: " info.txt && grep -q "^worker threads: *[0-9]" info.txt; then
  pass "info"
else
  fail "info: $(cat info.txt)"
fi
if grep -qE "^build: *(CPU device only|GPU path over the CUDA driver)" info.txt && grep -q "^SIMD level: " info.txt; then pass "info names the build"; else
  fail "info lacks the build or SIMD level: $(cat info.txt)"; fi
KESTRIX_REFERENCE=1 "$KESTRIX" info >info_reference.txt
if grep -q "^SIMD level: *none" info_reference.txt; then pass "info: KESTRIX_REFERENCE=1 means no SIMD"; else
  fail "info with KESTRIX_REFERENCE=1: $(cat info_reference.txt)"; fi
# A cap of 1 holds on any machine; the pool never exceeds the CPUs it may use.
KESTRIX_THREADS=1 "$KESTRIX" info >info3.txt
if grep -q "^worker threads: *1 (from KESTRIX_THREADS)" info3.txt; then pass "info honours KESTRIX_THREADS"; else
  fail "info with KESTRIX_THREADS=1: $(cat info3.txt)"; fi

finish
