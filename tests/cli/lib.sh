# Shared by the command-line test scripts. The test registration sets KESTRIX
# (the tool), CLI_CHECK (the byte-level helper), CLI_WORK and CLI_TEST.
set -euo pipefail
: "${KESTRIX:?set KESTRIX to the kestrix binary}"
: "${CLI_CHECK:?set CLI_CHECK to the kestrix_cli_check binary}"
WORK="${CLI_WORK:-/tmp/kestrix-cli}/${CLI_TEST:-$(basename "$0" .sh)}"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"

failures=0
passes=0

pass() {
  passes=$((passes + 1))
  echo "ok: $*"
}

fail() {
  failures=$((failures + 1))
  echo "FAIL: $*" >&2
}

# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# File size in bytes.
size_of() { stat -c %s "$1"; }

expect_size() {
  local what=$1 file=$2 want=$3
  local got
  got=$(size_of "$file")
  if [ "$got" = "$want" ]; then pass "$what ($got bytes)"; else fail "$what: $file is $got bytes, expected $want"; fi
}

have_ffmpeg() { command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1; }

finish() {
  echo "checks: $passes ok, $failures failed"
  [ "$failures" -eq 0 ]
}

# The test inputs are orange over blue (cli_check halves). Expected BT.709
# limited-range values: orange Y 148 U 70 V 176, blue Y 69 U 193 V 105. The
# margin of 8 covers any resizing kernel, including the bicubic scaler's lift
# of six levels in every channel (about 5 in Y).
# halves_ok WHAT FILE LAYOUT W H FRAME [flipped]
halves_ok() {
  local what=$1 file=$2 layout=$3 w=$4 h=$5 frame=$6 flipped=${7:-}
  local top=orange bottom=blue
  [ -n "$flipped" ] && { top=blue; bottom=orange; }
  local ok=1 cw=$((w / 2)) ch=$((h / 2))
  # Rows well inside each half, away from the edges and the split.
  local yt0=$((h / 8)) yt1=$((h * 3 / 8)) yb0=$((h * 5 / 8)) yb1=$((h * 7 / 8))
  local ct0=$((ch / 8)) ct1=$((ch * 3 / 8 + 1)) cb0=$((ch * 5 / 8)) cb1=$((ch * 7 / 8))
  local x0=$((w / 8)) x1=$((w * 7 / 8)) cx0=$((cw / 8)) cx1=$((cw * 7 / 8))
  for half in top bottom; do
    local colour y0 y1 c0 c1
    if [ $half = top ]; then colour=$top y0=$yt0 y1=$yt1 c0=$ct0 c1=$ct1; else colour=$bottom y0=$yb0 y1=$yb1 c0=$cb0 c1=$cb1; fi
    local ey eu ev
    if [ "$colour" = orange ]; then ey=148 eu=70 ev=176; else ey=69 eu=193 ev=105; fi
    "$CLI_CHECK" expect "$file" "$layout" "$w" "$h" "$frame" y $x0 "$y0" $x1 "$y1" $((ey - 8)) $((ey + 8)) || ok=0
    "$CLI_CHECK" expect "$file" "$layout" "$w" "$h" "$frame" u $cx0 "$c0" $cx1 "$c1" $((eu - 8)) $((eu + 8)) || ok=0
    "$CLI_CHECK" expect "$file" "$layout" "$w" "$h" "$frame" v $cx0 "$c0" $cx1 "$c1" $((ev - 8)) $((ev + 8)) || ok=0
  done
  if [ $ok = 1 ]; then pass "$what: $top over $bottom"; else fail "$what: expected $top over $bottom"; fi
}
