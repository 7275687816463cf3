#!/usr/bin/env bash
# Bad input gets a clear message on standard error and a non-zero status,
# never a crash, and whatever output was written holds whole frames only.
source "$(dirname "$0")/lib.sh"

"$CLI_CHECK" make-png good.png halves 64 48
"$CLI_CHECK" make-png odd.png halves 63 47
"$CLI_CHECK" make-png logo.png logo 16 8
"$CLI_CHECK" make-png notpng.png notpng 0 0
head -c 60 good.png >cut.png
"$CLI_CHECK" make-raw frames.raw 64 48 bgra 3
"$CLI_CHECK" make-raw many.raw 64 48 bgra 8
"$CLI_CHECK" make-raw wide.raw 2 2 bgra 2 140000
head -c $((2 * 12288 + 2304)) frames.raw >short.raw
mkdir -p a_directory a_directory.y4m
big_frames=$((256 * 256 * 4 * 40))
"$CLI_CHECK" make-raw big.raw 256 256 bgra 40
# Inputs that an output name may turn out to be.
"$CLI_CHECK" make-raw same.yuv 64 48 bgra 3
ln same.yuv hard.yuv
ln -s same.yuv sym.yuv
cp good.png picture.y4m
cp logo.png logo_named.y4m
: >empty.raw
# Decoding it needs 256 MiB; the tool runs in far less.
"$CLI_CHECK" make-png huge.png gray 8192 8192
before_same=$(md5sum same.yuv picture.y4m logo_named.y4m)

K="$KESTRIX convert -q"
RAW="--input-size 64x48 --input-format bgra"

# name | status | text that standard error must hold | command (run by the shell)
while IFS='|' read -r name status message command; do
  name=$(echo "$name" | xargs)
  status=$(echo "$status" | xargs)
  message=$(echo "$message" | sed 's/^ *//; s/ *$//')
  [ -z "$name" ] && continue
  set +e
  eval "$command" 2>"err_$name.txt"
  got=$?
  set -e
  if [ "$got" != "$status" ]; then
    fail "$name: exit status $got, expected $status ($(head -c 300 "err_$name.txt"))"
  elif ! grep -qF -- "$message" "err_$name.txt"; then
    fail "$name: standard error lacks \"$message\": $(head -c 300 "err_$name.txt")"
  else
    pass "$name: $(head -n 1 "err_$name.txt")"
  fi
done <<'TABLE'
missing_file       | 1 | can't open nosuch.png: No such file or directory | $K nosuch.png o_missing.y4m
missing_raw_file   | 1 | can't open nosuch.raw: No such file or directory | $K $RAW nosuch.raw o.yuv
directory_png      | 1 | can't read a_directory | $K a_directory o.y4m
directory_raw      | 1 | can't read a_directory: it is a directory | $K $RAW a_directory o.yuv
not_a_png          | 1 | notpng.png is not a PNG image (a raw frame stream needs --input-size WxH and --input-format) | $K notpng.png o_notpng.y4m
damaged_png        | 1 | cut.png is a damaged PNG image | $K cut.png o_cut.y4m
not_a_png_overlay  | 1 | notpng.png is not a PNG image | $K --overlay notpng.png good.png o.y4m
missing_overlay    | 1 | can't open nologo.png | $K --overlay nologo.png good.png o.y4m
unknown_option     | 2 | unknown option '--bogus' | $K --bogus good.png o.y4m
unknown_command    | 2 | unknown command 'transmogrify' | $KESTRIX transmogrify
no_command         | 2 | no command given | $KESTRIX
missing_output     | 2 | convert needs an INPUT and an OUTPUT | $K good.png
extra_argument     | 2 | got 'third.y4m' too | $K good.png o.y4m third.y4m
value_missing      | 2 | option --size needs a value | $K good.png o.y4m --size
flag_with_value    | 2 | option --bottom-up takes no value | $K --bottom-up=yes good.png o.y4m
size_no_height     | 2 | malformed --size '12x': expected WxH | $K --size 12x good.png o.y4m
size_letters       | 2 | malformed --size 'big' | $K --size big good.png o.y4m
size_negative      | 2 | malformed --size '-64x48' | $K --size=-64x48 good.png o.y4m
size_three_parts   | 2 | malformed --size '64x48x2' | $K --size 64x48x2 good.png o.y4m
size_zero          | 2 | --size 0x48 has a side of 0 | $K --size 0x48 good.png o.y4m
size_too_large     | 2 | --size 32768x32768 is too large: at most 16384 on a side | $K --size 32768x32768 good.png o.y4m
input_size_zero    | 2 | --input-size 64x0 has a side of 0 | $K --input-size 64x0 --input-format bgra frames.raw o.yuv
input_too_large    | 2 | --input-size 99999x10 is too large | $K --input-size 99999x10 --input-format bgra frames.raw o.yuv
odd_output         | 2 | output size 65x48 has an odd side: 4:2:0 output needs even sides (try --size 64x48) | $K --size 65x48 good.png o.y4m
nv12_in_y4m        | 2 | Y4M holds planar I420 only | $K --format nv12 good.png o.y4m
nv12_y4m_stdout    | 2 | Y4M holds planar I420 only | $K --format nv12 --y4m good.png -
i420_as_nv12_file  | 2 | is an .nv12 file, but --format i420 was asked for | $K --format i420 good.png o.nv12
unknown_extension  | 2 | can't tell the output kind of 'o.bin' | $K good.png o.bin
y4m_flag_raw_file  | 2 | --y4m applies to standard output (-) or a .y4m file | $K --y4m good.png o.yuv
unknown_format     | 2 | unknown --format 'yv12' | $K --format yv12 good.png o.yuv
unknown_filter     | 2 | unknown --filter 'lanczos' | $K --filter lanczos good.png o.yuv
unknown_input_fmt  | 2 | unknown --input-format 'rgb565' | $K --input-size 64x48 --input-format rgb565 frames.raw o.yuv
raw_needs_format   | 2 | a raw frame stream needs --input-format bgr24 | $K --input-size 64x48 frames.raw o.yuv
stdin_needs_size   | 2 | standard input is read as raw frames | $K - o.yuv < frames.raw
format_needs_size  | 2 | --input-format and --input-stride describe a raw stream | $K --input-format bgra good.png o.yuv
stride_too_short   | 2 | --input-stride 100 is shorter than a row of 64 bgra pixels (256 bytes) | $K $RAW --input-stride 100 frames.raw o.yuv
bad_frames         | 2 | malformed --frames '0' | $K --frames 0 good.png o.yuv
bad_fps            | 2 | malformed --fps '29.97.1' | $K --fps 29.97.1 good.png o.y4m
fps_zero           | 2 | malformed --fps '0' | $K --fps 0 good.png o.y4m
fps_no_denominator | 2 | malformed --fps '30/0' | $K --fps 30/0 good.png o.y4m
fps_too_high       | 2 | malformed --fps '1000.5' | $K --fps 1000.5 good.png o.y4m
overlay_empty      | 2 | --overlay needs the name of a PNG file | $K --overlay '' good.png o.y4m
overlay_empty_eq   | 2 | --overlay needs the name of a PNG file | $K --overlay= good.png o.y4m
same_file          | 1 | the output same.yuv is the input same.yuv: writing it would destroy the input | $K $RAW same.yuv same.yuv
same_file_path     | 1 | the output ./same.yuv is the input same.yuv | $K $RAW same.yuv ./same.yuv
same_hard_link     | 1 | the output hard.yuv is the input same.yuv | $K $RAW same.yuv hard.yuv
same_symlink       | 1 | the output sym.yuv is the input same.yuv | $K $RAW same.yuv sym.yuv
same_via_symlink   | 1 | the output same.yuv is the input sym.yuv | $K $RAW sym.yuv same.yuv
same_stdin         | 1 | the output same.yuv is the input standard input | $K $RAW - same.yuv < same.yuv
same_stdout        | 1 | the output standard output is the input same.yuv | $K $RAW same.yuv - >> same.yuv
same_png           | 1 | the output picture.y4m is the input picture.y4m | $K picture.y4m picture.y4m
same_overlay       | 1 | the output logo_named.y4m is the input logo_named.y4m | $K --overlay logo_named.y4m good.png logo_named.y4m
empty_raw          | 1 | no frame was converted: empty.raw holds no frame | $K $RAW empty.raw o_empty.y4m
empty_stdin        | 1 | no frame was converted: standard input holds no frame | $K $RAW - - < /dev/null > o_empty_stdout.yuv
info_unwritten     | 1 | can't write to standard output: No space left on device | $KESTRIX info > /dev/full
help_unwritten     | 1 | can't write to standard output: No space left on device | $KESTRIX --help > /dev/full
convert_help_full  | 1 | can't write to standard output: No space left on device | $KESTRIX convert --help > /dev/full
version_unwritten  | 1 | can't write to standard output: No space left on device | $KESTRIX --version > /dev/full
demo_bad_option    | 2 | unknown option '--size' | $KESTRIX demo --size 640x360 o.y4m
truncated_file     | 1 | frame 3 is truncated (got 2304 of 12288 bytes) | $K $RAW short.raw o_short.yuv
truncated_y4m      | 1 | frame 3 is truncated (got 2304 of 12288 bytes) | $K $RAW short.raw o_short.y4m
truncated_stdin    | 1 | frame 3 is truncated (got 2304 of 12288 bytes) | cat short.raw | $K $RAW - - > o_short_stdout.yuv
truncated_first    | 1 | frame 1 is truncated (got 100 of 12288 bytes) | head -c 100 frames.raw | $K $RAW - o_first.yuv
cannot_create      | 1 | can't create no/such/dir/o.y4m: No such file or directory | $K good.png no/such/dir/o.y4m
cannot_create_dir  | 1 | can't create a_directory.y4m: Is a directory | $K good.png a_directory.y4m
disk_full_header   | 1 | can't write to standard output: No space left on device | $K --y4m good.png - > /dev/full
disk_full_frame    | 1 | can't write frame 1 to standard output: No space left on device | $K $RAW frames.raw - > /dev/full
file_size_limit    | 1 | can't write frame 5 to o_limited.yuv: File too large | ( ulimit -f 20; $K $RAW --size 64x48 many.raw o_limited.yuv )
file_size_limit_y4m | 1 | can't write frame 5 to o_limited.y4m: File too large | ( ulimit -f 20; $K $RAW many.raw o_limited.y4m )
reader_went_away   | 1 | the reader closed the pipe | ( $KESTRIX convert --input-size 256x256 --input-format bgra big.raw - | head -c 10 > /dev/null; exit ${PIPESTATUS[0]} )
library_refusal    | 1 | frame 1: the library could not convert it (process_frame with --filter auto returned -1) | $K --input-size 2x2 --input-format bgra --input-stride 140000 wide.raw o_refused.y4m
library_refusal_specified | 1 | frame 1: the library could not convert it (process_frame with --filter specified returned -1) | $K --filter specified --input-size 2x2 --input-format bgra --input-stride 140000 wide.raw o.yuv
unknown_format     | 2 | unknown --input-format 'rgba': use bgr24, bgra, or bgr0 (also bgrx) | $K --input-size 64x48 --input-format rgba frames.raw o.yuv
library_refusal_named | 1 | frame 1: the library could not convert it (process_frame with --filter area returned -1) | $K --filter area --input-size 2x2 --input-format bgra --input-stride 140000 wide.raw o.yuv
TABLE

# Each failure is one line on standard error, nothing after it.
for name in cannot_create missing_file library_refusal stride_too_short; do
  lines=$(wc -l <"err_$name.txt")
  if [ "$lines" = 1 ]; then pass "$name: one line"; else fail "$name: $lines lines: $(cat "err_$name.txt")"; fi
done

# An odd picture is converted at the even size below it, as GStreamer's 4:2:0
# converters round, and the tool says so once; -q keeps it quiet.
if "$KESTRIX" convert odd.png o_odd.y4m 2>err_odd.txt; then
  check "an odd picture converts at the even size below it" "$CLI_CHECK" y4m o_odd.y4m 62 46 30 1
  if [ "$(grep -c 'the input is 63x47; 4:2:0 needs even sides, so the output is 62x46' err_odd.txt)" = 1 ]; then
    pass "the rounding is said once"
  else
    fail "the rounding is said once: $(cat err_odd.txt)"
  fi
else
  fail "an odd picture: $(cat err_odd.txt)"
fi
if $K odd.png o_odd_quiet.y4m 2>err_odd_quiet.txt && [ ! -s err_odd_quiet.txt ]; then pass "-q says nothing of the rounding"; else
  fail "-q with an odd picture: $(cat err_odd_quiet.txt)"; fi

# bgr0 and bgrx are 4-byte pixels whose fourth byte is not read: frames that
# differ there alone give the same bytes as bgra.
"$CLI_CHECK" make-raw four.raw 64 48 bgra 2
python3 - <<'PY' 2>/dev/null || cp four.raw four_x.raw
data = bytearray(open("four.raw", "rb").read())
data[3::4] = bytes((i * 37) & 255 for i in range(len(data) // 4))
open("four_x.raw", "wb").write(data)
PY
for name in bgra bgr0 bgrx; do
  input=four_x.raw
  [ $name = bgra ] && input=four.raw
  check "--input-format $name" $K --input-size 64x48 --input-format $name --size 96x72 "$input" "four_$name.yuv"
done
if cmp -s four_bgra.yuv four_bgr0.yuv && cmp -s four_bgra.yuv four_bgrx.yuv; then pass "bgr0 and bgrx give bgra's bytes"; else
  fail "bgr0 or bgrx differ from bgra"; fi

# Out of memory: the message says what could not be allocated. A sanitizer
# build reserves far more address space than the limit allows, so it is left
# out there. (Not grep -q: quitting early breaks ldd's pipe.)
if ldd "$KESTRIX" 2>/dev/null | grep -E 'lib(asan|tsan|ubsan|lsan)' >/dev/null; then
  echo "note: out-of-memory messages not checked in a sanitizer build"
else
  want="not enough memory for the 8192x8192 picture in huge.png (268435456 bytes)"
  for what in picture overlay; do
    args=(huge.png o.y4m)
    [ $what = overlay ] && args=(--overlay huge.png good.png o.y4m)
    set +e
    ( ulimit -v 200000; KESTRIX_THREADS=1 $K "${args[@]}" ) 2>"err_no_memory_$what.txt"
    status=$?
    set -e
    if [ "$status" = 1 ] && grep -qF "$want" "err_no_memory_$what.txt"; then pass "no memory for the $what: $want"; else
      fail "no memory for the $what: status $status, $(cat "err_no_memory_$what.txt")"; fi
  done
fi

# An output that is an input is refused before anything is written.
if [ "$(md5sum same.yuv picture.y4m logo_named.y4m)" = "$before_same" ]; then pass "the inputs named as outputs are intact"; else
  fail "an input named as the output was changed"; fi
check "a run with no frame leaves a valid empty Y4M" "$CLI_CHECK" y4m o_empty.y4m 64 48 30 0

# A failed write cuts back only what this run wrote. Appended to: the earlier
# bytes stay, and the frames that fitted (20 KiB - 10000 bytes: two).
head -c 10000 /dev/urandom >earlier.bin
cp earlier.bin appended.yuv
set +e
( ulimit -f 20; $K $RAW many.raw - >>appended.yuv ) 2>err_append.txt
status=$?
set -e
if [ "$status" = 1 ] && cmp -s -n 10000 earlier.bin appended.yuv; then pass "an append that fails keeps the earlier data"; else
  fail "an append that fails: status $status, earlier data $(cmp -n 10000 earlier.bin appended.yuv 2>&1 || true)"; fi
expect_size "an append that fails leaves the earlier data and two whole frames" appended.yuv $((10000 + 2 * 4608))
# Written over from its start (1<>): nothing past the point of failure is cut.
head -c 30000 /dev/urandom >overwritten.bin
cp overwritten.bin overwritten.yuv
( ulimit -f 20; $K $RAW many.raw - 1<>overwritten.yuv ) 2>/dev/null || true
expect_size "a failed write over a longer file cuts nothing" overwritten.yuv 30000
if cmp -s -i 20480 overwritten.bin overwritten.yuv; then pass "the bytes past the failed write are intact"; else
  fail "the bytes past the failed write changed"; fi
( ulimit -f 20; $K $RAW many.raw - >o_stdout_limited.yuv ) 2>/dev/null || true
expect_size "a failed write on a redirected standard output leaves four whole frames" o_stdout_limited.yuv $((4 * 4608))

# Nothing is created when the input is bad.
for f in o_missing.y4m o_notpng.y4m o_cut.y4m; do
  if [ -e "$f" ]; then fail "$f exists after a bad input"; else pass "no $f after a bad input"; fi
done
# What was written before an error is whole frames.
expect_size "a truncated third frame leaves two whole frames" o_short.yuv $((2 * 4608))
check "a truncated third frame leaves a valid two-frame Y4M" "$CLI_CHECK" y4m o_short.y4m 64 48 30 2
expect_size "a truncated third frame on standard input leaves two whole frames" o_short_stdout.yuv $((2 * 4608))
expect_size "a truncated first frame leaves an empty file" o_first.yuv 0
# A write cut short by the file-size limit (20 KiB) is taken back to the last whole frame.
expect_size "a failed write leaves four whole frames" o_limited.yuv $((4 * 4608))
check "a failed write leaves a valid four-frame Y4M" "$CLI_CHECK" y4m o_limited.y4m 64 48 30 4
check "a refused first frame leaves a valid empty Y4M" "$CLI_CHECK" y4m o_refused.y4m 2 2 30 0
"$KESTRIX" convert $RAW short.raw o_short2.yuv 2>err_note.txt || true
if [ "$(cat err_note.txt)" = "kestrix: frame 3 is truncated (got 2304 of 12288 bytes); the 2 whole frames before it were written" ]; then
  pass "the error says how many whole frames were written"
else
  fail "the error says how many whole frames were written: $(cat err_note.txt)"
fi

finish
