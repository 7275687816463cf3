#!/usr/bin/env bash
# The release build and the whole test suite.
set -euo pipefail
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$KESTRIX_JOBS"
ctest --test-dir build --output-on-failure -j "$KESTRIX_JOBS"
