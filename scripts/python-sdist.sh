#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Python package's source distribution, kestrix-VERSION.tar.gz, that
# builds with nothing but itself: python/ with, in kestrix-src/, the library's
# sources (CMakeLists.txt, cmake/, kestrix/, tests/frame_checks/ that the
# top-level CMakeLists.txt names) and the part of Highway that the library
# compiles in (third_party/highway: its headers, its run-time dispatch and
# its licence), so that the wheel built from it needs no libhwy.so.
#
#   scripts/python-sdist.sh OUTDIR
#
# Highway's source: KESTRIX_HIGHWAY_SOURCE (an unpacked Highway 1.0.3), else
# the one the Windows build fetched (build-win32/highway-source), else
# Debian's source package, fetched with `apt-get source highway` (which needs
# a deb-src entry and dpkg-dev). PYTHON (default python3) runs the build
# backend, installed into a virtual environment of its own from the pinned
# python/build-constraints.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: scripts/python-sdist.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
python=${PYTHON:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

highway=${KESTRIX_HIGHWAY_SOURCE:-}
if [ -z "$highway" ] && [ -f build-win32/highway-source/highway-1.0.3/hwy/targets.cc ]; then
  highway=$PWD/build-win32/highway-source/highway-1.0.3
fi
if [ -z "$highway" ]; then
  (cd "$work" && apt-get source -qq highway >/dev/null 2>&1) || {
    echo "python-sdist: no Highway source (set KESTRIX_HIGHWAY_SOURCE, or add a deb-src entry and install dpkg-dev)" >&2
    exit 1
  }
  highway=$(echo "$work"/highway-1.0.3)
fi
[ -f "$highway/hwy/targets.cc" ] || { echo "python-sdist: $highway is not a Highway source tree" >&2; exit 1; }

# The package folder as git has it (links such as LICENSE resolved), then the
# library's sources beside it.
stage=$work/stage
mkdir -p "$stage"
git ls-files -z python | sed -z 's|^python/||' | (cd python && xargs -0 cp -L --parents -t "$stage")
library=$stage/kestrix-src
mkdir -p "$library"
git ls-files -z CMakeLists.txt LICENSE cmake kestrix tests/frame_checks | xargs -0 cp --parents -t "$library"
mkdir -p "$library/third_party/highway"
(cd "$highway" && cp --parents LICENSE hwy/*.h hwy/ops/*.h hwy/targets.cc hwy/per_target.cc \
  "$library/third_party/highway/")

# The build backend, pinned, in an environment of its own.
"$python" -m venv "$work/venv"
PIP_CONSTRAINT=$PWD/python/build-constraints.txt "$work/venv/bin/pip" install --disable-pip-version-check -q \
  scikit-build-core
(cd "$stage" && "$work/venv/bin/python" -c '
import sys
from scikit_build_core.build import build_sdist
print(build_sdist(sys.argv[1]))' "$out")
