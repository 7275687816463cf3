#!/usr/bin/env bash
# The 32-bit Windows DLL: cross-built with mingw-w64, checked for its exports
# and imports, then run under Wine on a fixed set of frames whose bytes must
# equal those of the native 64-bit build.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The posix thread model's compiler is the one with std::thread and std::mutex.
for tool in i686-w64-mingw32-g++-posix i686-w64-mingw32-gcc-posix i686-w64-mingw32-objdump wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool not found"
    exit 0
  fi
done
if [ ! -d /usr/lib/i386-linux-gnu/wine/i386-windows ] && [ ! -d /usr/lib/wine/i386-windows ] &&
   ! ls /opt/wine*/lib/wine/i386-windows >/dev/null 2>&1; then
  echo "skipped: wine cannot run 32-bit programs here (install wine32:i386)"
  exit 0
fi

jobs=${KESTRIX_JOBS:-2}
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=OFF -DKESTRIX_BUILD_BENCH=OFF)
cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" "${options[@]}" >/dev/null
cmake --build build-win32 -j "$jobs" --target kestrix kestrix_frame_check kestrix_fma_check
cmake -S . -B build-platform -G Ninja "${options[@]}" >/dev/null
cmake --build build-platform -j "$jobs" --target kestrix_frame_check kestrix_fma_check

dll=build-win32/kestrix.dll
exe=build-win32/tests/win32/kestrix_frame_check.exe
headers=$(i686-w64-mingw32-objdump -p "$dll")

# PE32 for i386, exactly the five exports under their undecorated names.
grep -q 'file format pei-i386' <<<"$headers" || { echo "kestrix.dll is not a 32-bit x86 DLL"; exit 1; }
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {exit} on {print $NF}' <<<"$headers" | sort | tr '\n' ' ')
if [ "$exports" != "cu_cleanup cu_initialized cu_processing cu_set_alpha cu_set_alpha_flag " ]; then
  echo "kestrix.dll exports: $exports"
  exit 1
fi
# Only system DLLs: libgcc, libstdc++ and winpthread are linked in.
imports=$(grep 'DLL Name:' <<<"$headers" | awk '{print $3}' | sort | tr '\n' ' ')
for name in $imports; do
  case "${name,,}" in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll) ;;
    *) echo "kestrix.dll needs $name"; exit 1 ;;
  esac
done
echo "kestrix.dll: PE32 i386, exports $exports; imports $imports"

# The library's own code must do its float arithmetic in SSE2: an x87
# instruction would round in extended precision. (x87 loads and stores remain:
# the 32-bit ABI returns floats in st(0), which is exact.)
x87=0
for object in $(find build-win32/CMakeFiles/kestrix_objects.dir -name '*.obj'); do
  n=$(i686-w64-mingw32-objdump -d "$object" | grep -cE '\sf(add|sub|subr|mul|div|divr|sqrt)p?[sl]?\s' || true)
  [ "$n" = 0 ] || { echo "$object: $n x87 arithmetic instructions"; x87=1; }
done
[ "$x87" = 0 ] || exit 1
echo "library objects: float arithmetic in SSE2, none in x87"

work=$(mktemp -d /tmp/kestrix-wine.XXXXXX)
cleanup() {
  WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all DISPLAY= WAYLAND_DISPLAY=
# No Mono or Gecko prompts: nothing here needs them, and CI cannot answer.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
start=$SECONDS
timeout 120 wineboot --init >/dev/null 2>&1 || { echo "wineboot --init failed"; exit 1; }
timeout 60 wineserver -w || true
echo "wine prefix ready in $((SECONDS - start)) s ($(wine --version))"

cp "$dll" "$exe" build-win32/tests/win32/kestrix_fma_check.exe "$work/"
# Four worker threads, so the CPU device's pool runs (and holds the DLL) on any machine.
# Wine's debugstr channel shows what the library hands to OutputDebugStringA.
( cd "$work" && KESTRIX_THREADS=4 WINEDEBUG=-all,warn+debugstr timeout 120 \
    wine kestrix_frame_check.exe win32.bin kestrix.dll ) \
  >"$work/win32.txt" 2>&1 || { cat "$work/win32.txt"; echo "the frame check failed under Wine"; exit 1; }
# A thread that faults after main returns leaves the exit status alone; Wine says so.
if grep -qE 'Unhandled|page fault' "$work/win32.txt"; then
  cat "$work/win32.txt"; echo "kestrix.dll faulted under Wine"; exit 1
fi
grep -q 'OutputDebugStringA "gpu initialized() ok!"' "$work/win32.txt" || {
  cat "$work/win32.txt"; echo "no \"gpu initialized() ok!\" on the debugger channel"; exit 1; }
grep -q 'after FreeLibrary kestrix.dll is still mapped' "$work/win32.txt" || {
  cat "$work/win32.txt"; echo "FreeLibrary unmapped kestrix.dll under its worker threads"; exit 1; }
KESTRIX_THREADS=4 build-platform/tests/win32/kestrix_frame_check "$work/native.bin" >"$work/native.txt" 2>&1 || {
  cat "$work/native.txt"; echo "the native frame check failed"; exit 1; }
tr -d '\r' <"$work/win32.txt" | grep -v -e '^kestrix: ' -e FreeLibrary -e ':debugstr:' >"$work/win32.cases"
grep -v -e '^kestrix: ' -e FreeLibrary "$work/native.txt" >"$work/native.cases"
cat "$work/win32.cases"
if ! cmp "$work/win32.bin" "$work/native.bin"; then
  diff "$work/native.cases" "$work/win32.cases" || true
  echo "kestrix.dll under Wine and libkestrix.so differ"
  exit 1
fi
echo "kestrix.dll (32-bit, Wine) and libkestrix.so (64-bit) agree on all $(stat -c %s "$work/native.bin") bytes"

# The fused multiply-add of the kernels, against the native C library's.
( cd "$work" && timeout 60 wine kestrix_fma_check.exe fma-win32.bin ) >/dev/null 2>&1 || {
  echo "the fma check failed under Wine"; exit 1; }
build-platform/tests/win32/kestrix_fma_check "$work/fma-native.bin"
cmp "$work/fma-win32.bin" "$work/fma-native.bin" || { echo "ffma rounds differently in the Windows build"; exit 1; }
echo "ffma: the Windows build and the native C library agree on $(($(stat -c %s "$work/fma-native.bin") / 4)) results, ties included"
