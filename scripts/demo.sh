#!/usr/bin/env bash
# The main job on a fresh clone: builds the kestrix tool and runs its demo,
# which writes demo.y4m (1280x720, 120 frames) in the current directory.
# Extra arguments go to `kestrix demo`, e.g. ./scripts/demo.sh --frames 30 out.y4m
set -euo pipefail
here=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo"

# Debian and Ubuntu: install the build tools, libpng and Highway (SIMD) when they are missing.
if command -v apt-get >/dev/null 2>&1; then
  need=()
  for pkg in cmake ninja-build g++ libpng-dev libhwy-dev pkg-config; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    echo "installing: ${need[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# KESTRIX_WERROR=ON (the main-job suite) makes any compiler warning an error.
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DKESTRIX_WERROR="${KESTRIX_WERROR:-OFF}" \
  -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target kestrix_cli -j "$(nproc 2>/dev/null || echo 2)"

cd "$here"
exec "$build/tools/kestrix" demo "$@"
