#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Windows kit, build-windows-kit/kestrix-VERSION-windows.zip: the
# 32- and 64-bit DLLs (cross-built with mingw-w64, Highway compiled in from
# Debian's source package) with their debug information, .def files and
# import libraries, the header, the sample, README.txt and the licences
# (kestrix's, and Highway's, which the DLLs hold part of).
#
#   scripts/windows-kit.sh            (from anywhere; builds in build-win32/ and build-win64/)
#
# Needs mingw-w64 (g++-mingw-w64-i686 and -x86-64, posix thread model),
# llvm-dlltool (llvm), cmake and ninja, and Highway's source: a deb-src entry
# for Debian's archive and dpkg-dev (or KESTRIX_HIGHWAY_SOURCE naming an
# unpacked Highway 1.0.3). KESTRIX_JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in cmake ninja i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix llvm-dlltool; do
  command -v "$tool" >/dev/null || { echo "windows-kit: $tool not found" >&2; exit 1; }
done
jobs=${KESTRIX_JOBS:-2}
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_WERROR=ON -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=OFF
         -DKESTRIX_BUILD_BENCH=OFF -DKESTRIX_INSTALL=OFF)
declare -A toolchain=([win32]=mingw-i686 [win64]=mingw-x86_64)
# Highway's source package is fetched once, by the first build; the second
# compiles the same tree.
highway=${KESTRIX_HIGHWAY_SOURCE:-$PWD/build-win32/highway-source/highway-1.0.3}
for build in win32 win64; do
  mkdir -p "build-$build"
  source_option=()
  if [ -f "$highway/hwy/targets.cc" ] && { [ "$build" = win64 ] || [ -n "${KESTRIX_HIGHWAY_SOURCE:-}" ]; }; then
    source_option=(-DKESTRIX_HIGHWAY_SOURCE="$highway")
  fi
  cmake -S . -B "build-$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/${toolchain[$build]}.cmake" "${options[@]}" \
    "${source_option[@]}" >"build-$build/configure.log" 2>&1 || { cat "build-$build/configure.log" >&2; exit 1; }
  grep -q 'CPU fast paths enabled' "build-$build/configure.log" || {
    cat "build-$build/configure.log" >&2
    echo "windows-kit: build-$build has no Highway; the DLL would run the kernel bodies only" >&2
    exit 1
  }
  cmake --build "build-$build" -j "$jobs" --target kestrix_kit >"build-$build/kit-build.log" 2>&1 || {
    cat "build-$build/kit-build.log" >&2; exit 1; }
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win32/CMakeCache.txt)

kit_name=kestrix-$version-windows
kit=build-windows-kit/$kit_name
rm -rf build-windows-kit
mkdir -p "$kit/sample"
cp -r build-win32/kit/include build-win32/kit/x86 build-win64/kit/x64 "$kit/"
cp samples/nv12_logo.c "$kit/sample/"
# Text files with Windows line ends, as Notepad and cl expect them.
sed -e "s/@VERSION@/$version/" -e 's/$/\r/' samples/windows-kit.txt >"$kit/README.txt"
sed 's/$/\r/' LICENSE >"$kit/LICENSE.txt"
# The DLLs hold part of Highway: its licence goes with them.
highway_used=$(sed -n 's/^KESTRIX_HIGHWAY_SOURCE:PATH=//p' build-win64/CMakeCache.txt)
[ -n "$highway_used" ] || highway_used=$highway
sed 's/$/\r/' "$highway_used/LICENSE" >"$kit/LICENSE-highway.txt"
( cd build-windows-kit && cmake -E tar cf "$kit_name.zip" --format=zip "$kit_name" )
echo "build-windows-kit/$kit_name.zip"
