#!/usr/bin/env bash
# The streaming loop allocates nothing per frame: under valgrind, a run of
# 2002 frames makes as many heap allocations as a run of 2. Start-up varies
# by several hundred allocations from run to run (timer calibration in the
# SIMD dispatch), so the counts may differ by less than one allocation for
# every two extra frames; a single allocation per frame would add 2000.
source "$(dirname "$0")/lib.sh"

if ! command -v valgrind >/dev/null 2>&1; then
  echo "skipped: valgrind not found"
  exit 77
fi
# Not grep -q: quitting early breaks ldd's pipe, which pipefail turns into "no".
if ldd "$KESTRIX" 2>/dev/null | grep -E 'lib(asan|tsan|ubsan|lsan)' >/dev/null; then
  echo "skipped: a sanitizer build does not run under valgrind"
  exit 77
fi

"$CLI_CHECK" make-raw two.raw 16 16 bgra 2
"$CLI_CHECK" make-raw many.raw 16 16 bgra 2002
"$CLI_CHECK" make-png logo.png logo 16 8

allocations() {
  valgrind --error-exitcode=0 "$KESTRIX" convert -q --input-size 16x16 --input-format bgra "$@" 2>&1 >/dev/null |
    sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p'
}

for options in "--size 8x8 --y4m" "--size 32x32 --format nv12" "--filter bilinear --overlay logo.png --size 32x32 --y4m"; do
  # shellcheck disable=SC2086
  few=$(allocations $options two.raw -)
  # shellcheck disable=SC2086
  many=$(allocations $options many.raw -)
  few=${few//,/}
  many=${many//,/}
  if [ -n "$few" ] && [ -n "$many" ] && [ $((many - few)) -lt 1000 ] && [ $((few - many)) -lt 1000 ]; then
    pass "$options: $few allocations for 2 frames, $many for 2002"
  else
    fail "$options: '$few' allocations for 2 frames, '$many' for 2002"
  fi
done

finish
