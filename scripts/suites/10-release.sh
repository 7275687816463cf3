#!/usr/bin/env bash
# The release build and the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${KESTRIX_JOBS:-2}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
