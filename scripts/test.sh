#!/usr/bin/env bash
# Builds kestrix and runs every test suite this machine has the tools for.
# Each suite is a script in scripts/suites/, run in name order; a suite whose
# tools are missing says so and is skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export KESTRIX_JOBS=${KESTRIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Each suite starts in a directory of its own, so that one which needs to be
# started from the repository root fails here rather than for a user.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for suite in "$root"/scripts/suites/*.sh; do
  name=$(basename "$suite" .sh)
  echo "== suite $name"
  if ! (cd "$scratch" && bash "$suite"); then
    failed+=("$name")
    echo "== suite $name FAILED"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
