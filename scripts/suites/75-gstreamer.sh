#!/usr/bin/env bash
# The GStreamer element kestrixconvert, built with the library and the tool and
# driven through gst-launch-1.0 and gst-inspect-1.0: its frames must be the
# tool's bytes for the same input, and its failures GStreamer's usual errors.
# Crafted buffer layouts go through it with GstHarness, also under ASan.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in gst-launch-1.0 gst-inspect-1.0 pkg-config; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool not found (install gstreamer1.0-tools pkg-config)"
    exit 0
  fi
done
if ! pkg-config --exists 'gstreamer-1.0 >= 1.22' gstreamer-base-1.0 gstreamer-video-1.0; then
  echo "skipped: GStreamer 1.22 development packages not found (install libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev)"
  exit 0
fi
for element in videotestsrc filesink fakesink pngenc; do
  if ! gst-inspect-1.0 --exists "$element"; then
    echo "skipped: GStreamer element $element not found (install gstreamer1.0-plugins-base and -good)"
    exit 0
  fi
done
# The element's own checks need no encoder; only the README's pipelines,
# which end in H.264 files, do.
encoder_missing=
for element in x264enc mp4mux matroskamux; do
  gst-inspect-1.0 --exists "$element" || encoder_missing="$encoder_missing $element"
done

jobs=${KESTRIX_JOBS:-2}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The layout test exists where GStreamer's check library (GstHarness) is.
layout_test=
if grep -q 'build gstreamer/kestrix_gst_layout_test:' build/build.ninja; then layout_test=kestrix_gst_layout_test; fi
cmake --build build -j "$jobs" --target gstkestrix kestrix_cli $layout_test

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only this build's plugin, and a registry of this run's own.
export GST_PLUGIN_PATH=$PWD/build/gstreamer GST_REGISTRY=$work/registry.bin
tool=$PWD/build/tools/kestrix
repo=$PWD

passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    sed 's/^/     /' "$work/check.log"
  fi
}

# A logo with soft alpha, straight (not premultiplied) as PNGs hold it.
gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=ball background-color=0x30204060 foreground-color=0xc0ff8000 \
  ! video/x-raw,format=RGBA,width=96,height=40 ! pngenc ! filesink location="$work/logo.png"

# IN W H OUT OW OH FILTER [element properties...]: four frames through the
# element and through the tool from the same raw frames.
same_as_tool() {
  local in=$1 w=$2 h=$3 out=$4 ow=$5 oh=$6 filter=$7
  shift 7
  local bpp=4 raw_format=bgra
  if [ "$in" = BGR ]; then bpp=3 raw_format=bgr24; fi
  local stride=$(((w * bpp + 3) / 4 * 4)) # GStreamer's default row stride
  local overlay=()
  for property in "$@"; do
    case $property in overlay-location=*) overlay=(--overlay "${property#overlay-location=}") ;; esac
  done
  gst-launch-1.0 -q videotestsrc num-buffers=4 pattern=ball ! "video/x-raw,format=$in,width=$w,height=$h" \
    ! filesink location="$work/in.raw"
  gst-launch-1.0 -q videotestsrc num-buffers=4 pattern=ball ! "video/x-raw,format=$in,width=$w,height=$h" \
    ! kestrixconvert filter="$filter" "$@" ! "video/x-raw,format=$out,width=$ow,height=$oh" \
    ! filesink location="$work/element.yuv"
  "$tool" convert --quiet --input-size "${w}x${h}" --input-format "$raw_format" --input-stride "$stride" \
    --size "${ow}x${oh}" --format "${out,,}" --filter "$filter" "${overlay[@]}" "$work/in.raw" "$work/tool.yuv"
  [ "$(stat -c %s "$work/element.yuv")" -eq $((4 * ow * oh * 3 / 2)) ] && cmp "$work/element.yuv" "$work/tool.yuv"
}

check "BGRx 1280x720 to NV12 640x360 (the README's size), as the tool" same_as_tool BGRx 1280 720 NV12 640 360 auto
check "BGRA 320x180 to I420 640x360, growing, as the tool" same_as_tool BGRA 320 180 I420 640 360 auto
check "BGR 322x181 (padded rows) to NV12 640x360, as the tool" same_as_tool BGR 322 181 NV12 640 360 auto
check "BGRx to I420 with a logo, as the tool" same_as_tool BGRx 640 480 I420 640 360 auto \
  overlay-location="$work/logo.png"
for filter in cubic specified bicubic area bilinear bicubic24 bspline; do
  check "filter=$filter, BGRx 400x300 to NV12 480x270, as the tool" same_as_tool BGRx 400 300 NV12 480 270 "$filter"
done
check "filter=bspline, BGR with a logo to I420, as the tool" same_as_tool BGR 200 150 I420 320 240 bspline \
  overlay-location="$work/logo.png"
threads_same() {
  same_as_tool BGRx 640 360 NV12 320 180 area threads=1 && same_as_tool BGRx 640 360 NV12 320 180 area threads=3
}
check "threads=1 and threads=3 give the tool's bytes" threads_same

# OUT: an output width that is not a multiple of 4 gets GStreamer's padded
# rows (strides rounded up to 4); without them the planes are the tool's.
padded_rows() {
  local out=$1
  gst-launch-1.0 -q videotestsrc num-buffers=2 pattern=ball ! video/x-raw,format=BGRx,width=640,height=360 \
    ! filesink location="$work/in.raw"
  gst-launch-1.0 -q videotestsrc num-buffers=2 pattern=ball ! video/x-raw,format=BGRx,width=640,height=360 \
    ! kestrixconvert ! "video/x-raw,format=$out,width=642,height=362" ! filesink location="$work/element.yuv"
  "$tool" convert --quiet --input-size 640x360 --input-format bgra --size 642x362 --format "${out,,}" \
    "$work/in.raw" "$work/tool.yuv"
  python3 - "$work/element.yuv" "$work/tool.yuv" "$out" <<'PY'
import sys
w, h, nv12 = 642, 362, sys.argv[3] == "NV12"
up4 = lambda n: (n + 3) // 4 * 4
# (stride, rows, bytes a row) of each plane in GStreamer's default layout
planes = [(up4(w), h, w)] + ([(up4(w), h // 2, w)] if nv12 else [(up4(w // 2), h // 2, w // 2)] * 2)
element, tool = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
size = sum(s * r for s, r, _ in planes)
assert len(element) == 2 * size, (len(element), size)
unpadded = b""
for f in range(2):
    at = f * size
    for stride, rows, row in planes:
        unpadded += b"".join(element[at + y * stride:at + y * stride + row] for y in range(rows))
        at += stride * rows
assert unpadded == tool, "planes differ"
PY
}
if command -v python3 >/dev/null; then
  check "I420 642x362 with padded rows, as the tool" padded_rows I420
  check "NV12 642x362 with padded rows, as the tool" padded_rows NV12
else
  echo "not run: the padded-row checks need python3"
fi

# Two elements, each with its own logo, in one process.
two_elements() {
  gst-launch-1.0 -q videotestsrc num-buffers=3 pattern=ball ! video/x-raw,format=BGRx,width=640,height=360 \
    ! tee name=t \
    t. ! queue ! kestrixconvert overlay-location="$work/logo.png" ! video/x-raw,format=I420,width=320,height=180 \
       ! filesink location="$work/a.yuv" \
    t. ! queue ! kestrixconvert threads=2 ! video/x-raw,format=I420,width=320,height=180 ! filesink location="$work/b.yuv"
  gst-launch-1.0 -q videotestsrc num-buffers=3 pattern=ball ! video/x-raw,format=BGRx,width=640,height=360 \
    ! filesink location="$work/in.raw"
  "$tool" convert --quiet --input-size 640x360 --input-format bgra --size 320x180 --overlay "$work/logo.png" \
    "$work/in.raw" "$work/a-tool.yuv"
  "$tool" convert --quiet --input-size 640x360 --input-format bgra --size 320x180 "$work/in.raw" "$work/b-tool.yuv"
  cmp "$work/a.yuv" "$work/a-tool.yuv" && cmp "$work/b.yuv" "$work/b-tool.yuv"
}
check "two elements in one pipeline keep their own logos" two_elements

# Two elements growing the same frames to two sizes: every turn changes the
# library's sizes, so every frame makes its source array afresh.
two_sizes() {
  gst-launch-1.0 -q videotestsrc num-buffers=3 pattern=ball ! video/x-raw,format=BGRx,width=400,height=300 \
    ! tee name=t \
    t. ! queue ! kestrixconvert filter=bicubic ! video/x-raw,format=NV12,width=640,height=480 \
       ! filesink location="$work/a.yuv" \
    t. ! queue ! kestrixconvert ! video/x-raw,format=I420,width=800,height=600 ! filesink location="$work/b.yuv"
  gst-launch-1.0 -q videotestsrc num-buffers=3 pattern=ball ! video/x-raw,format=BGRx,width=400,height=300 \
    ! filesink location="$work/in.raw"
  "$tool" convert --quiet --input-size 400x300 --input-format bgra --size 640x480 --format nv12 --filter bicubic \
    "$work/in.raw" "$work/a-tool.yuv"
  "$tool" convert --quiet --input-size 400x300 --input-format bgra --size 800x600 "$work/in.raw" "$work/b-tool.yuv"
  cmp "$work/a.yuv" "$work/a-tool.yuv" && cmp "$work/b.yuv" "$work/b-tool.yuv"
}
check "two elements growing to two sizes take turns, as the tool" two_sizes

# Negotiation: the size and frame rate come from downstream, else from upstream.
# FIELDS... -- PIPELINE...: the element's output caps hold every field.
negotiated() {
  local fields=()
  while [ "$1" != -- ]; do
    fields+=("$1")
    shift
  done
  shift
  gst-launch-1.0 -v videotestsrc num-buffers=1 ! "$@" ! fakesink >"$work/caps.log" 2>&1
  local caps
  caps=$(grep -o 'kestrixconvert0.GstPad:src: caps = .*' "$work/caps.log")
  echo "$caps"
  for field in "${fields[@]}"; do
    grep -qF "$field" <<<"$caps" || { echo "missing: $field"; return 1; }
  done
}
check "output caps: the asked format and size, bt709, chroma-site jpeg" negotiated \
  'format=(string)NV12' 'width=(int)640,' 'height=(int)360,' 'framerate=(fraction)25/1' 'colorimetry=(string)bt709' \
  'chroma-site=(string)jpeg' -- \
  video/x-raw,format=BGRx,width=1280,height=720,framerate=25/1 ! kestrixconvert ! video/x-raw,format=NV12,width=640,height=360
check "output caps: the input's size, rounded down to even, when downstream leaves it open" negotiated \
  'format=(string)I420' 'width=(int)320,' 'height=(int)240,' 'framerate=(fraction)30/1' -- \
  video/x-raw,format=BGR,width=321,height=241,framerate=30/1 ! kestrixconvert
# The pixel aspect ratio as videoconvertscale keeps it: a fixed side takes the
# other from the picture's shape; two fixed sides take the pixel shape.
check "output caps: a fixed width keeps the picture's shape" negotiated \
  'width=(int)1280,' 'height=(int)720,' 'pixel-aspect-ratio=(fraction)1/1' -- \
  video/x-raw,format=BGRx,width=1920,height=1080,pixel-aspect-ratio=1/1 ! kestrixconvert \
  ! video/x-raw,width=1280,pixel-aspect-ratio=1/1
check "output caps: a fixed height with square pixels from wide ones" negotiated \
  'width=(int)960,' 'height=(int)360,' 'pixel-aspect-ratio=(fraction)1/1' -- \
  video/x-raw,format=BGRx,width=640,height=360,pixel-aspect-ratio=3/2 ! kestrixconvert \
  ! video/x-raw,height=360,pixel-aspect-ratio=1/1
check "output caps: two fixed sides take the pixel shape that keeps the picture's" negotiated \
  'width=(int)640,' 'height=(int)480,' 'pixel-aspect-ratio=(fraction)4/3' -- \
  video/x-raw,format=BGRx,width=1920,height=1080,pixel-aspect-ratio=1/1 ! kestrixconvert \
  ! video/x-raw,width=640,height=480

# Failures: gst-launch must fail with GStreamer's usual words.
fails_with() {
  local expected=$1
  shift
  if gst-launch-1.0 "$@" >"$work/fail.log" 2>&1; then
    echo "gst-launch-1.0 succeeded"
    return 1
  fi
  cat "$work/fail.log"
  grep -qF "$expected" "$work/fail.log"
}
check "an output format the element does not make cannot link" fails_with "could not link kestrixconvert0" \
  videotestsrc num-buffers=1 ! video/x-raw,format=BGRx ! kestrixconvert ! video/x-raw,format=YUY2 ! fakesink
check "an input format the element does not take cannot link" fails_with "could not link" \
  videotestsrc num-buffers=1 ! video/x-raw,format=RGBx ! kestrixconvert ! fakesink
check "an odd output size is not negotiated" fails_with "negotiation problem" \
  videotestsrc num-buffers=1 ! video/x-raw,format=BGRx ! kestrixconvert ! video/x-raw,width=641,height=360 ! fakesink
check "a missing logo is 'Resource not found.'" fails_with "Resource not found." \
  videotestsrc num-buffers=1 ! video/x-raw,format=BGRx ! kestrixconvert overlay-location="$work/none.png" ! fakesink
printf 'not a png' >"$work/bad.png"
check "a damaged logo is 'Could not read from resource.'" fails_with "Could not read from resource." \
  videotestsrc num-buffers=1 ! video/x-raw,format=BGRx ! kestrixconvert overlay-location="$work/bad.png" ! fakesink
own_words() { ! grep -q -- "--input-size" "$work/fail.log" && grep -qF "overlay-location: $work/bad.png is not a PNG image" "$work/fail.log"; }
check "a damaged logo is named in the element's words" own_words
check "an unknown filter name is refused" fails_with 'could not set property "filter"' \
  videotestsrc num-buffers=1 ! video/x-raw,format=BGRx ! kestrixconvert filter=lanczos ! fakesink

# Buffers whose layout (size, memories, video meta) does not fit are element
# errors, and those that fit give the packed frame's bytes: with this build,
# then under AddressSanitizer with the sanitizer suite's build directory (the
# same options, so that after that suite it builds only the plugin and test).
if [ -n "$layout_test" ]; then
  check "crafted buffer layouts: bad ones are element errors, good ones the packed bytes" \
    ./build/gstreamer/kestrix_gst_layout_test
  check "crafted buffer layouts with a logo: bottom-up rows give the packed frame's bytes" \
    env KESTRIX_LAYOUT_LOGO="$work/logo.png" ./build/gstreamer/kestrix_gst_layout_test
  if echo 'int main() { return 0; }' | c++ -x c++ -fsanitize=address,undefined -o /dev/null - 2>/dev/null; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_SANITIZE=address,undefined \
          -DKESTRIX_BUILD_BENCH=OFF -DKESTRIX_WERROR=ON >/dev/null
    cmake --build build-asan -j "$jobs" --target gstkestrix kestrix_gst_layout_test
    # The registry is scanned in this process (the plugin needs the test's
    # ASan runtime) and only this plugin is scanned: the system's plugins'
    # library constructors keep memory that LeakSanitizer would report.
    check "crafted buffer layouts under AddressSanitizer" env GST_PLUGIN_PATH="$PWD/build-asan/gstreamer" \
      GST_PLUGIN_SYSTEM_PATH_1_0= GST_REGISTRY="$work/asan-registry.bin" GST_REGISTRY_FORK=no \
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ./build-asan/gstreamer/kestrix_gst_layout_test
  else
    echo "not run: the layout check under AddressSanitizer (the C++ compiler cannot build with it)"
  fi
else
  echo "not run: the crafted buffer layout checks need gstreamer-check-1.0 (libgstreamer1.0-dev)"
fi

inspect_shows() {
  gst-inspect-1.0 kestrixconvert >"$work/inspect.txt"
  for text in "$@"; do grep -qF -- "$text" "$work/inspect.txt" || { echo "missing: $text"; return 1; }; done
}
check "gst-inspect-1.0 kestrixconvert shows pads and properties" inspect_shows \
  "GstVideoFilter" "SINK template: 'sink'" "SRC template: 'src'" "format: { (string)BGRx, (string)BGRA, (string)BGR }" \
  "format: { (string)I420, (string)NV12 }" "colorimetry: bt709" "chroma-site: jpeg" "overlay-location" \
  "filter              : Resizing kernel" "(5): bspline" "(6): specified" "(7): cubic" \
  "threads             : Worker threads" "License                  MIT"

# The README's pipelines, run as written (in a folder that has a logo.png).
readme_pipelines() {
  cp "$work/logo.png" "$work/readme/logo.png"
  local n=0
  while IFS= read -r line; do
    n=$((n + 1))
    (cd "$work/readme" && eval "$line") || return 1
  done < <(sed -n '/^## GStreamer/,/^## /p' "$repo/README.md" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' |
    grep '^gst-launch-1.0 ')
  [ "$n" -eq 2 ] && [ -s "$work/readme/test.mp4" ] && [ -s "$work/readme/screen.mkv" ]
}
mkdir -p "$work/readme"
if [ -z "$encoder_missing" ]; then
  check "the README's two pipelines run" readme_pipelines
else
  echo "not run: the README's two pipelines (they encode H.264; GStreamer lacks$encoder_missing:" \
       "install gstreamer1.0-plugins-ugly and -good)"
fi

echo "gstreamer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
