#!/usr/bin/env bash
# The Python package: pip builds it from the repository's sources into a fresh
# virtual environment, then pytest compares it with the C library and the tool.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Debian's interpreter, which has Debian's numpy and pytest beside it.
python=${KESTRIX_PYTHON:-/usr/bin/python3}
if [ ! -x "$python" ]; then
  echo "skipped: $python not found (install python3)"
  exit 0
fi
for module in venv ensurepip numpy pytest; do
  if ! "$python" -c "import $module" 2>/dev/null; then
    echo "skipped: $python cannot import $module (install python3-venv python3-numpy python3-pytest)"
    exit 0
  fi
done
if [ ! -f "$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ]; then
  echo "skipped: Python.h not found (install python3-dev)"
  exit 0
fi

jobs=${KESTRIX_JOBS:-2}
# The references: libkestrix.so, process_frame in a small program, and the
# command-line tool.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target kestrix kestrix_frame_call kestrix_cli

rm -rf build-python/venv
"$python" -m venv --system-site-packages build-python/venv
PIP_CONSTRAINT=$PWD/python/build-constraints.txt CMAKE_BUILD_PARALLEL_LEVEL=$jobs build-python/venv/bin/pip install --disable-pip-version-check -q \
  --config-settings=build-dir="$PWD/build-python/cmake" ./python

# From outside the source folder, so that `import kestrix` finds the installed package.
cd build-python
KESTRIX_LIB=../build/libkestrix.so KESTRIX_FRAME_CALL=../build/tests/kestrix_frame_call KESTRIX_TOOL=../build/tools/kestrix \
  venv/bin/python -m pytest -p no:cacheprovider -q ../python/tests
