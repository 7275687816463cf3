#!/usr/bin/env bash
# The Windows DLLs, 32-bit and 64-bit: cross-built with mingw-w64 (Highway
# built from Debian's source package, so the fast paths run with run-time
# dispatch), checked for their exports, imports and instructions, run under
# Wine on a fixed set of frames whose bytes must equal those of the native
# build (on every SIMD target), timed beside the native library, and packed
# with the sample into the Windows kit, which is then used as a customer would.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The posix thread model's compiler is the one with std::thread and std::mutex.
for tool in i686-w64-mingw32-g++-posix i686-w64-mingw32-gcc-posix i686-w64-mingw32-objdump \
            x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-objdump \
            wine wineboot wineserver dpkg-source clang lld-link llvm-dlltool; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool not found"
    exit 0
  fi
done
wine_lib=
for dir in /usr/lib/x86_64-linux-gnu/wine /usr/lib/wine /opt/wine*/lib/wine; do
  [ -d "$dir/x86_64-windows" ] && wine_lib=$dir
done
if [ -z "$wine_lib" ] || { [ ! -x /usr/lib/wine/wine64 ] && ! command -v wine64 >/dev/null; }; then
  echo "skipped: wine cannot run 64-bit programs here (install wine64)"
  exit 0
fi
if [ ! -d /usr/lib/i386-linux-gnu/wine/i386-windows ] && [ ! -d "$wine_lib/i386-windows" ]; then
  echo "skipped: wine cannot run 32-bit programs here (install wine32:i386)"
  exit 0
fi
if [ ! -f build-win32/highway-source/highway-1.0.3/hwy/targets.cc ] &&
   ! apt-get source --print-uris -qq highway >/dev/null 2>&1; then
  echo "skipped: no Highway source package (add a deb-src entry for the Debian archive; .ci/run does)"
  exit 0
fi
start=$SECONDS

jobs=${KESTRIX_JOBS:-2}
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_WERROR=ON -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=OFF -DKESTRIX_BUILD_BENCH=OFF)
windows_targets=(kestrix kestrix_kit kestrix_frame_check kestrix_frame_check_static kestrix_fma_check
                 kestrix_frame_timing kestrix_wake_timing kestrix_version_check)
declare -A prefix=([win32]=i686-w64-mingw32 [win64]=x86_64-w64-mingw32)
declare -A toolchain=([win32]=mingw-i686 [win64]=mingw-x86_64)
declare -A arch=([win32]=x86 [win64]=x64)
# Highway's source package is fetched once, by the first build; the second
# compiles the same tree.
highway=$PWD/build-win32/highway-source/highway-1.0.3
for build in win32 win64; do
  mkdir -p "build-$build"
  source_option=()
  [ "$build" = win64 ] && [ -f "$highway/hwy/targets.cc" ] && source_option=(-DKESTRIX_HIGHWAY_SOURCE="$highway")
  cmake -S . -B "build-$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/${toolchain[$build]}.cmake" "${options[@]}" \
    -DKESTRIX_INSTALL=OFF "${source_option[@]}" >"build-$build/configure.log" 2>&1 || {
    cat "build-$build/configure.log"; exit 1; }
  grep -q 'CPU fast paths enabled' "build-$build/configure.log" || {
    cat "build-$build/configure.log"; echo "build-$build: Highway was not built; the DLL would run the kernel bodies only"; exit 1; }
  cmake --build "build-$build" -j "$jobs" --target "${windows_targets[@]}"
done
cmake -S . -B build-platform -G Ninja "${options[@]}" >/dev/null
cmake --build build-platform -j "$jobs" --target kestrix kestrix_frame_check kestrix_fma_check kestrix_frame_timing \
  kestrix_wake_timing
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win32/CMakeCache.txt)
echo "built in $((SECONDS - start)) s"

# Code outside Highway's per-target namespaces must run on any SSE2 CPU: no
# SSE3 and later, no AVX encoding, no BMI, POPCNT or LZCNT. (cpuid, xgetbv
# and rdrand/rdseed stay: Highway's and libstdc++'s CPU detection guard them;
# tzcnt is how objdump spells rep bsf, which older CPUs run as bsf.)
check_baseline() {
  "$1" -d --no-show-raw-insn "$2" | awk '
    /^[0-9a-f]+ <.*>:$/ {
      name = $2; target = ""
      if (match(name, /[0-9]N_(SSSE3|SSE4|AVX2|AVX3_DL|AVX3)[0-9]/)) target = substr(name, RSTART + 3, RLENGTH - 4)
      if (target != "") functions[target]++; else baseline++
      next
    }
    /^ *[0-9a-f]+:\t/ {
      if (target != "") next
      split($0, f, "\t"); m = f[2]; sub(/ .*/, "", m); ops = f[2]; sub(/^[^ ]* */, "", ops)
      if (m ~ /^((addsub|hadd|hsub)p[sd]|lddqu|movddup|movs[hl]dup|fisttp.*|monitor|mwait)$/ ||
          m ~ /^((pabs|psign)[bwd]|palignr|ph(add|sub)(w|d|sw)|pmaddubsw|pmulhrsw|pshufb)$/ ||
          m ~ /^(blendv?p[sd]|dpp[sd]|extractps|insertps|movntdqa|mpsadbw|packusdw|pblend(vb|w)|pcmpeqq)$/ ||
          m ~ /^(pextr[bdq]|phminposuw|pinsr[bdq]|pm(ax|in)(sb|sd|ud|uw)|pmov[sz]x.*|pmuldq|pmulld|ptest|round[ps][sd])$/ ||
          m ~ /^(pcmp[ei]str[im]|pcmpgtq|crc32.*|popcnt|extrq|insertq|movnts[sd])$/ ||
          m ~ /^(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|lzcnt|movbe|adcx|adox)$/ ||
          m ~ /^(aes.*|pclmul.*|sha(1|256).*)$/ || (m ~ /^v/ && m !~ /^ver[rw]$/) || ops ~ /%(ymm|zmm|k[0-7])/) {
        if (bad < 20) print "  " name ": " f[2]
        bad++
      }
    }
    END {
      line = ""
      for (t in functions) line = line " " t " " functions[t]
      if (bad > 0) { print bad " instructions beyond SSE2 outside the per-target code"; exit 1 }
      if (!("SSSE3" in functions) || !("AVX2" in functions)) { print "no per-target code found:" line; exit 1 }
      print baseline " baseline functions, all SSE2; per-target functions:" line
    }'
}

for build in win32 win64; do
  dll=build-$build/kestrix.dll
  objdump=${prefix[$build]}-objdump
  headers=$("$objdump" -p "$dll")
  format=$([ $build = win32 ] && echo pei-i386 || echo pei-x86-64)
  grep -q "file format $format" <<<"$headers" || { echo "$dll is not $format"; exit 1; }
  # Exactly the five exports under their undecorated names.
  exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {exit} on {print $NF}' <<<"$headers" | sort | tr '\n' ' ')
  if [ "$exports" != "cu_cleanup cu_initialized cu_processing cu_set_alpha cu_set_alpha_flag " ]; then
    echo "$dll exports: $exports"
    exit 1
  fi
  # Only system DLLs: libgcc, libstdc++ and winpthread are linked in.
  imports=$(grep 'DLL Name:' <<<"$headers" | awk '{print $3}' | sort | tr '\n' ' ')
  for name in $imports; do
    case "${name,,}" in
      kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll) ;;
      *) echo "$dll needs $name"; exit 1 ;;
    esac
  done
  echo "$dll: $format, exports $exports; imports $imports"
  echo "$dll: $(check_baseline "$objdump" "$dll")" || exit 1
done

# The 32-bit library's own code must do its float arithmetic in SSE2: an x87
# instruction would round in extended precision. (x87 loads and stores remain:
# the 32-bit ABI returns floats in st(0), which is exact.)
x87=0
for object in $(find build-win32/CMakeFiles/kestrix_objects.dir -name '*.obj'); do
  n=$(i686-w64-mingw32-objdump -d "$object" | grep -cE '\sf(add|sub|subr|mul|div|divr|sqrt)p?[sl]?\s' || true)
  [ "$n" = 0 ] || { echo "$object: $n x87 arithmetic instructions"; x87=1; }
done
[ "$x87" = 0 ] || exit 1
echo "32-bit library objects: float arithmetic in SSE2, none in x87"

work=$(mktemp -d /tmp/kestrix-wine.XXXXXX)
cleanup() {
  WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# One 64-bit prefix runs both the 32-bit and the 64-bit programs.
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all DISPLAY= WAYLAND_DISPLAY=
# No Mono or Gecko prompts: nothing here needs them, and CI cannot answer.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine_start=$SECONDS
timeout 180 wineboot --init >/dev/null 2>&1 || { echo "wineboot --init failed"; exit 1; }
timeout 60 wineserver -w || true
echo "wine prefix ready in $((SECONDS - wine_start)) s ($(wine --version))"

KESTRIX_THREADS=4 build-platform/tests/frame_checks/kestrix_frame_check "$work/native.bin" >"$work/native.txt" 2>&1 || {
  cat "$work/native.txt"; echo "the native frame check failed"; exit 1; }
grep -v -e '^kestrix: ' -e FreeLibrary "$work/native.txt" >"$work/native.cases"
build-platform/tests/frame_checks/kestrix_fma_check "$work/fma-native.bin"

for build in win32 win64; do
  run=$work/$build
  mkdir -p "$run"
  cp "build-$build/kestrix.dll" build-$build/tests/frame_checks/*.exe "$run/"
  # Four worker threads, so the CPU device's pool runs (and holds the DLL) on any machine.
  # Wine's debugstr channel shows what the library hands to OutputDebugStringA.
  ( cd "$run" && KESTRIX_THREADS=4 WINEDEBUG=-all,warn+debugstr timeout 120 \
      wine kestrix_frame_check.exe frames.bin kestrix.dll ) \
    >"$run/frames.txt" 2>&1 || { cat "$run/frames.txt"; echo "$build: the frame check failed under Wine"; exit 1; }
  # A thread that faults after main returns leaves the exit status alone; Wine says so.
  if grep -qE 'Unhandled|page fault' "$run/frames.txt"; then
    cat "$run/frames.txt"; echo "$build: kestrix.dll faulted under Wine"; exit 1
  fi
  grep -q 'OutputDebugStringA "gpu initialized() ok!"' "$run/frames.txt" || {
    cat "$run/frames.txt"; echo "$build: no \"gpu initialized() ok!\" on the debugger channel"; exit 1; }
  grep -q 'after FreeLibrary kestrix.dll is still mapped' "$run/frames.txt" || {
    cat "$run/frames.txt"; echo "$build: FreeLibrary unmapped kestrix.dll under its worker threads"; exit 1; }
  tr -d '\r' <"$run/frames.txt" | grep -v -e '^kestrix: ' -e FreeLibrary -e ':debugstr:' >"$run/frames.cases"
  [ $build = win32 ] && cat "$run/frames.cases"
  if ! cmp "$run/frames.bin" "$work/native.bin"; then
    diff "$work/native.cases" "$run/frames.cases" || true
    echo "$build: kestrix.dll under Wine and libkestrix.so differ"
    exit 1
  fi
  # The DLL takes the best target of this CPU; each other one it may take elsewhere, too.
  targets=$(cd "$run" && timeout 60 wine kestrix_frame_check_static.exe --targets 2>/dev/null | tr -d '\r' | tr '\n' ' ')
  [ -n "$targets" ] || { echo "$build: no SIMD targets listed"; exit 1; }
  for target in $targets; do
    ( cd "$run" && KESTRIX_THREADS=4 KESTRIX_CHECK_TARGET=$target timeout 120 \
        wine kestrix_frame_check_static.exe "frames-$target.bin" ) >"$run/frames-$target.txt" 2>&1 || {
      cat "$run/frames-$target.txt"; echo "$build: the frame check on $target failed under Wine"; exit 1; }
    cmp "$run/frames-$target.bin" "$work/native.bin" || { echo "$build: $target differs from libkestrix.so"; exit 1; }
  done
  echo "kestrix.dll ($build, Wine) and libkestrix.so agree on all $(stat -c %s "$work/native.bin") bytes; statically linked, so do its targets $targets"

  # The fused multiply-add of the kernels, against the native C library's.
  ( cd "$run" && timeout 60 wine kestrix_fma_check.exe fma.bin ) >"$run/fma.txt" 2>&1 || {
    cat "$run/fma.txt"; echo "$build: the fma check failed under Wine"; exit 1; }
  cmp "$run/fma.bin" "$work/fma-native.bin" || { echo "$build: ffma rounds differently in the Windows build"; exit 1; }
  echo "ffma: the $build build and the native C library agree on $(($(stat -c %s "$work/fma-native.bin") / 4)) results, ties included"

  # The version resource, as Windows reads it.
  got=$(cd "$run" && timeout 60 wine kestrix_version_check.exe kestrix.dll 2>&1 | tr -d '\r' | tr '\n' ' ')
  if [ "$got" != "fixed $version.0 FileVersion $version ProductVersion $version " ]; then
    echo "$build: version resource: $got (project version $version)"
    exit 1
  fi
done
echo "version resource of both DLLs: $version"

# The 64-bit DLL's GPU path on the stand-in driver, an nvcuda.dll over the
# PTX interpreter. The DLL loads nvcuda.dll from the system folder only: one
# beside the program is passed over; in system32 it runs the kernels' PTX and
# must give the native build's bytes.
if grep -q 'GPU path over the CUDA driver' build-win64/configure.log; then
  cmake -S tests/cuda/standin -B build-win64-standin -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >build-win64-standin.log 2>&1 || { cat build-win64-standin.log; exit 1; }
  cmake --build build-win64-standin -j "$jobs" --target kestrix_standin_driver
  run=$work/win64-gpu
  mkdir -p "$run"
  cp build-win64/kestrix.dll build-win64/tests/frame_checks/kestrix_frame_check.exe build-win64-standin/nvcuda.dll "$run/"
  ( cd "$run" && KESTRIX_DEBUG=1 WINEDEBUG=-all,warn+debugstr timeout 120 wine kestrix_frame_check.exe beside.bin kestrix.dll ) \
    >"$run/beside.txt" 2>&1 || { cat "$run/beside.txt"; echo "win64: the frame check failed beside a planted nvcuda.dll"; exit 1; }
  grep -q 'using the CPU device: no CUDA driver' "$run/beside.txt" || {
    cat "$run/beside.txt"; echo "win64: an nvcuda.dll beside the program was loaded"; exit 1; }
  cmp "$run/beside.bin" "$work/native.bin" || { echo "win64: the CPU fallback differs from libkestrix.so"; exit 1; }
  rm "$run/nvcuda.dll"
  cp build-win64-standin/nvcuda.dll "$WINEPREFIX/drive_c/windows/system32/nvcuda.dll"
  for devices in 7.5 8.9 12.0; do
    ( cd "$run" && KSIM_DEVICES=$devices KESTRIX_DEBUG=1 WINEDEBUG=-all,warn+debugstr timeout 300 \
        wine kestrix_frame_check.exe "gpu-$devices.bin" kestrix.dll ) >"$run/gpu-$devices.txt" 2>&1 || {
      cat "$run/gpu-$devices.txt"; echo "win64: the frame check failed on the stand-in driver"; exit 1; }
    grep -q "using the CUDA device: GPU 0, kestrix stand-in sm_${devices/./}" "$run/gpu-$devices.txt" || {
      cat "$run/gpu-$devices.txt"; echo "win64: the stand-in driver in system32 was not used"; exit 1; }
    cmp "$run/gpu-$devices.bin" "$work/native.bin" || { echo "win64: the GPU path on sm_$devices differs from libkestrix.so"; exit 1; }
  done
  rm "$WINEPREFIX/drive_c/windows/system32/nvcuda.dll"
  echo "kestrix.dll (win64) on the stand-in nvcuda.dll in system32 (sm_75, sm_89, sm_120): the native bytes;" \
       "one beside the program is passed over for the CPU device"
else
  echo "not run: the 64-bit DLL's GPU path (built without nvcc)"
fi

# Times under Wine beside the native library, same frames; the checksums must
# agree. For reading only: a shared machine's times move by 10% and more.
timing() {  # label, threads (1 or all), command...
  local label=$1 threads=$2
  shift 2
  if [ "$threads" = 1 ]; then export KESTRIX_THREADS=1; else unset KESTRIX_THREADS; fi
  "$@" 2>"$work/timing-stderr.txt" | tr -d '\r' | grep $'\t' | sed "s/^/$label $threads\t/" >>"$work/timing.txt" || {
    tail -n 20 "$work/timing-stderr.txt"; echo "$label ($threads threads): the timing run failed"; exit 1; }
  unset KESTRIX_THREADS
}
# Each thread count's three runs back to back, so they see the same machine,
# twice over; the table keeps each one's better median, as other work on the
# machine only ever adds time.
: >"$work/timing.txt"
timing_start=$SECONDS
for threads in 1 all; do
  for round in 1 2; do
    timing linux $threads build-platform/tests/frame_checks/kestrix_frame_timing
    for build in win32 win64; do
      timing "$build" $threads bash -c "cd '$work/$build' && timeout 300 wine kestrix_frame_timing.exe kestrix.dll"
    done
  done
done
awk -F'\t' '{ split($1, who, " "); sums[$2] = sums[$2] " " $4 } END { for (w in sums) print w "\t" sums[w] }' \
  "$work/timing.txt" | while IFS=$'\t' read -r name list; do
  [ "$(tr ' ' '\n' <<<"$list" | sort -u | grep -c .)" = 1 ] || { echo "$name: outputs differ: $list"; exit 1; }
done
echo
echo "ms per frame, the better of two medians of 15 ($(nproc) cores; all = the library's default thread count;" \
  "$((SECONDS - timing_start)) s of timing runs):"
awk -F'\t' '
  {
    split($1, who, " "); key = who[1] " " who[2]
    if (!(($2, key) in t) || $3 < t[$2, key]) t[$2, key] = $3
    if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
  }
  END {
    print "| workload | Linux 1t | win32 1t | ratio | win64 1t | ratio | Linux all | win32 all | ratio | win64 all | ratio |"
    print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= n; ++i) {
      w = order[i]; line = "| " w
      for (k = 1; k <= 2; ++k) {
        th = k == 1 ? "1" : "all"; base = t[w, "linux " th]
        line = line sprintf(" | %.2f", base)
        split("win32 win64", builds, " ")
        for (b = 1; b <= 2; ++b) { v = t[w, builds[b] " " th]; line = line sprintf(" | %.2f | %.2f", v, v / base) }
      }
      print line " |"
    }
  }' "$work/timing.txt"
echo

# The worker pool's wake-up under Wine (workers asleep on WaitOnAddress)
# beside Linux (on a futex), twice each, the better median kept. For reading
# only, like the frame times.
: >"$work/wake.txt"
for round in 1 2; do
  build-platform/tests/frame_checks/kestrix_wake_timing | sed 's/^/linux\t/' >>"$work/wake.txt"
  for build in win32 win64; do
    cp "build-$build/tests/frame_checks/kestrix_wake_timing.exe" "$work/$build/"
    ( cd "$work/$build" && timeout 120 wine kestrix_wake_timing.exe ) 2>/dev/null | tr -d '\r' | sed "s/^/$build\t/" \
      >>"$work/wake.txt" || { echo "$build: the wake timing failed under Wine"; exit 1; }
  done
done
echo "the worker pool's wake-up, us from a run's start to its last thread's start (the better of two medians):"
awk -F'\t' '
  { key = $2; if (!((key, $1) in t) || $3 < t[key, $1]) t[key, $1] = $3; if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
  END {
    print "| case | Linux | win32 | ratio | win64 | ratio |"
    print "|---|---:|---:|---:|---:|---:|"
    for (i = 1; i <= n; ++i) {
      k = order[i]; base = t[k, "linux"] > 0.1 ? t[k, "linux"] : 0.1
      printf "| %s | %.1f | %.1f | %.2f | %.1f | %.2f |\n", k, t[k, "linux"], t[k, "win32"], t[k, "win32"] / base,
        t[k, "win64"], t[k, "win64"] / base
    }
  }' "$work/wake.txt"
echo

# The kit, made by scripts/windows-kit.sh from the builds above.
kit_zip=$(KESTRIX_JOBS=$jobs scripts/windows-kit.sh | tail -n 1)
kit_name=$(basename "$kit_zip" .zip)
echo "kit: $kit_zip ($(stat -c %s "$kit_zip") bytes)"

# Used from the zip as a customer would: unpacked, checked for its licence,
# notes and debug information, and the sample built from the kit's root with
# the commands of its README.txt exactly as written.
unpacked=$work/kit
mkdir -p "$unpacked"
( cd "$unpacked" && cmake -E tar xf "$OLDPWD/$kit_zip" )
unpacked=$unpacked/$kit_name
cmp <(tr -d '\r' <"$unpacked/LICENSE.txt") LICENSE || { echo "the kit's LICENSE.txt is not the licence"; exit 1; }
grep -q 'Apache License' "$unpacked/LICENSE-highway.txt" || { echo "the kit lacks Highway's licence"; exit 1; }
tr -d '\r' <"$unpacked/README.txt" >"$work/kit-readme.txt"
for note in "negative" "srcH" "bottom-up" "aH" "kestrix.dll.debug"; do
  grep -qF -- "$note" "$work/kit-readme.txt" || { echo "the kit's README.txt says nothing of $note"; exit 1; }
done
declare -A mingw=([x86]=i686-w64-mingw32 [x64]=x86_64-w64-mingw32)
for a in x86 x64; do
  dll=$unpacked/$a/kestrix.dll
  debug=$unpacked/$a/kestrix.dll.debug
  # The DLL carries no DWARF; its .gnu_debuglink names the .debug file beside
  # it with that file's CRC-32, and the .debug file holds the DWARF.
  sections=$("${mingw[$a]}-objdump" -h "$dll")
  if grep -q '\.debug_info' <<<"$sections"; then echo "$a/kestrix.dll still has its debug information"; exit 1; fi
  "${mingw[$a]}-objdump" -h "$debug" | grep -q '\.debug_info' || { echo "$a/kestrix.dll.debug has no DWARF"; exit 1; }
  # .gnu_debuglink: the file's name, NUL-padded to 4 bytes, then its CRC-32.
  link=$("${mingw[$a]}-objdump" -s -j .gnu_debuglink "$dll" | python3 -c '
import re, struct, sys
data = b""
for line in sys.stdin:
    m = re.match(r"^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ?){1,4})", line)
    if m:
        data += bytes.fromhex(m.group(2).replace(" ", ""))
name = data.split(b"\0")[0]
print(name.decode(), struct.unpack("<I", data[(len(name) + 4) // 4 * 4:][:4])[0])')
  file_crc=$(python3 -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], "rb").read()))' "$debug")
  [ "$link" = "kestrix.dll.debug $file_crc" ] || {
    echo "$a/kestrix.dll's debug link: '$link'; kestrix.dll.debug's CRC $file_crc"; exit 1; }
done
echo "kit: LICENSE.txt, README.txt with the notes on bottom-up frames and the logo's rows; each DLL stripped, its DWARF in kestrix.dll.debug (debug link and CRC match)"

gcc -O2 -I . samples/nv12_logo.c -o "$work/nv12_logo" -Lbuild-platform -lkestrix -Wl,-rpath,"$PWD/build-platform"
( cd "$work" && ./nv12_logo native.nv12 >/dev/null 2>&1 ) || { echo "the native sample failed"; exit 1; }
# Microsoft's compiler as the README calls it, stood in for by clang-cl: the
# README's cl line compiles the sample for the Microsoft ABI (with mingw-w64's
# C headers, as this machine has no Visual Studio); the objects are linked
# with the line's import library by mingw-w64's driver, whose C runtime
# start-up code they need here.
clang_cl=$(command -v clang-cl || echo /usr/lib/llvm-14/bin/clang-cl)
mkdir -p "$work/bin"
cat >"$work/bin/cl" <<SHIM
#!/usr/bin/env bash
set -euo pipefail
sources=() libraries=() options=()
for argument in "\$@"; do
  argument=\${argument//\\\\//}
  case \$argument in
    *.c) sources+=("\$argument") ;;
    *.lib) libraries+=("\$argument") ;;
    *) options+=("\$argument") ;;
  esac
done
# mingw-w64's headers tell 32-bit x86 by _X86_, which its gcc defines.
extra=()
if [[ \$KIT_MSVC_TARGET == i686-* ]]; then extra=(/D_X86_=1); fi
"$clang_cl" --target=\$KIT_MSVC_TARGET /imsvc /usr/share/mingw-w64/include /clang:-fgnuc-version=12 /GS- /c \\
  "\${extra[@]}" "\${options[@]}" "\${sources[@]}"
objects=()
for source in "\${sources[@]}"; do objects+=("\$(basename "\${source%.c}").obj"); done
"\$KIT_MINGW-gcc" "\${objects[@]}" "\${libraries[@]}" -o "\$(basename "\${sources[0]%.c}").exe"
SHIM
chmod +x "$work/bin/cl"
if [ ! -x "$clang_cl" ]; then echo "clang-cl not found (install clang)"; exit 1; fi
declare -A msvc=([x86]=i686-pc-windows-msvc [x64]=x86_64-pc-windows-msvc)
# ARCH LINE: the README's build command, run from a fresh copy of the kit's
# root, then the program beside the DLL under Wine; its NV12 must be the
# native build's.
kit_command() {
  local a=$1 line=$2 run=$work/kit-run-$a-$3
  cp -r "$unpacked" "$run"
  # Words split as a Windows prompt splits them: backslashes are part of the paths.
  local words
  read -ra words <<<"$line"
  ( cd "$run" && KIT_MSVC_TARGET=${msvc[$a]} KIT_MINGW=${mingw[$a]} PATH=$work/bin:$PATH "${words[@]}" ) >"$run.log" 2>&1 || {
    cat "$run.log"; echo "kit $a: '$line' failed from the kit's root"; exit 1; }
  local program
  program=$(cd "$run" && ls -t ./*.exe | head -n 1)
  cp "$run/$a/kestrix.dll" "$run/"
  ( cd "$run" && timeout 60 wine "$program" frame.nv12 ) >>"$run.log" 2>&1 || {
    cat "$run.log"; echo "kit $a: $program failed under Wine"; exit 1; }
  cmp "$run/frame.nv12" "$work/native.nv12" || { echo "kit $a: $program's NV12 differs from the native build's"; exit 1; }
  echo "kit $a: '$line' from the kit's root, then $program under Wine: the native build's $(stat -c %s "$run/frame.nv12") bytes of NV12"
}
cl_line=$(grep -m1 '^  cl .*x64\\kestrix.lib' "$work/kit-readme.txt" | sed 's/^  //')
[ -n "$cl_line" ] || { echo "the kit's README.txt has no cl command"; exit 1; }
kit_command x64 "$cl_line" cl
# The x86 prompt: the same line with x86\ in place of x64\, as the README says.
kit_command x86 "${cl_line//x64\\/x86\\}" cl
while IFS= read -r line; do
  case $line in
    x86_64-w64-mingw32-gcc*) kit_command x64 "$line" mingw ;;
    i686-w64-mingw32-gcc*) kit_command x86 "$line" mingw ;;
  esac
done < <(sed -n 's/^  \(x86_64-w64-mingw32-gcc \|i686-w64-mingw32-gcc \)/\1/p' "$work/kit-readme.txt")
[ "$(grep -c '^  [a-z0-9_]*-w64-mingw32-gcc ' "$work/kit-readme.txt")" = 2 ] || {
  echo "the kit's README.txt should have one mingw-w64 command per architecture"; exit 1; }

# A program built for the Microsoft ABI and linked by lld-link (Microsoft's
# linker's stand-in) against kestrix.lib alone.
for a in x86 x64; do
  run=$work/probe-$a
  mkdir -p "$run"
  cp "$unpacked/$a/kestrix.dll" "$run/"
  clang --target="${msvc[$a]}" -O2 -c -I "$unpacked/include" tests/frame_checks/msvc_link_probe.c -o "$run/probe.obj"
  lld-link /nologo /entry:probe /subsystem:console /nodefaultlib "$run/probe.obj" "$unpacked/$a/kestrix.lib" \
    /out:"$run/probe.exe"
  ( cd "$run" && timeout 60 wine probe.exe ) >/dev/null 2>&1 || { echo "the $a lld-link probe failed under Wine"; exit 1; }
  echo "kit $a: lld-link takes kestrix.lib"
done
echo "windows suite: $((SECONDS - start)) s"
