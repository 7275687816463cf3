#!/usr/bin/env bash
# Builds kestrix and runs every test suite this machine has the tools for.
# Each suite is a script in scripts/suites/, run in name order; a suite whose
# tools are missing says so and is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
export KESTRIX_JOBS=${KESTRIX_JOBS:-$(nproc 2>/dev/null || echo 2)}

failed=()
for suite in scripts/suites/*.sh; do
  name=$(basename "$suite" .sh)
  echo "== suite $name"
  if ! bash "$suite"; then
    failed+=("$name")
    echo "== suite $name FAILED"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
