#!/usr/bin/env bash
# The README's main job exactly as a newcomer runs it: scripts/demo.sh writes
# demo.y4m in the current directory, and ffprobe (when present) must read it
# as 120 frames of 1280x720 yuv420p. The build must give no warning.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# The newcomer's build, held to no warnings.
export KESTRIX_WERROR=ON
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$root/scripts/demo.sh" --quiet
[ -s demo.y4m ] || { echo "demo.y4m was not written"; exit 1; }
head -c 9 demo.y4m | grep -q '^YUV4MPEG2' || { echo "demo.y4m has no YUV4MPEG2 header"; exit 1; }
if command -v ffprobe >/dev/null 2>&1; then
  got=$(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=width,height,pix_fmt,nb_read_frames -of csv=p=0 demo.y4m)
  echo "ffprobe: $got"
  [ "$got" = "1280,720,yuv420p,120" ] || { echo "expected 1280,720,yuv420p,120"; exit 1; }
else
  echo "ffprobe not found: checked the header only"
fi
echo "main job passed"
