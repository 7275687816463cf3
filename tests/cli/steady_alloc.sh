#!/usr/bin/env bash
# The streaming loop allocates nothing per frame: under valgrind, a run of 40
# frames makes exactly as many heap allocations as a run of 2.
source "$(dirname "$0")/lib.sh"

if ! command -v valgrind >/dev/null 2>&1; then
  echo "skipped: valgrind not found"
  exit 77
fi
if ldd "$KESTRIX" 2>/dev/null | grep -qE 'lib(asan|tsan|ubsan|lsan)'; then
  echo "skipped: a sanitizer build does not run under valgrind"
  exit 77
fi

"$CLI_CHECK" make-raw two.raw 64 48 bgra 2
"$CLI_CHECK" make-raw forty.raw 64 48 bgra 40
"$CLI_CHECK" make-png logo.png logo 16 8

allocations() {
  valgrind --error-exitcode=0 "$KESTRIX" convert -q --input-size 64x48 --input-format bgra "$@" 2>&1 >/dev/null |
    sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p'
}

for options in "--size 32x24 --y4m" "--size 96x72 --format nv12" "--filter bilinear --overlay logo.png --size 32x24 --y4m"; do
  # shellcheck disable=SC2086
  few=$(allocations $options two.raw -)
  # shellcheck disable=SC2086
  many=$(allocations $options forty.raw -)
  if [ -n "$few" ] && [ "$few" = "$many" ]; then
    pass "$options: $few allocations for 2 frames and for 40"
  else
    fail "$options: '$few' allocations for 2 frames, '$many' for 40"
  fi
done

finish
