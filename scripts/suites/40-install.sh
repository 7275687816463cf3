#!/usr/bin/env bash
# kestrix as its users get it: installed into a fresh prefix, small C
# programs built outside the tree against it (pkg-config, find_package, and
# the static library from a C-only project) and run, then the Debian packages
# built with CPack, checked by lintian, installed, and the tool, its manual
# page, the GStreamer element and a program used from them, with the README's
# command-line examples run as they stand.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

for tool in cc pkg-config cpack dpkg-deb dpkg-shlibdeps file readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool not found"
    exit 0
  fi
done

build=build-install
work=$(mktemp -d)
installed_debs=()
cleanup() {
  if [ ${#installed_debs[@]} -gt 0 ]; then
    dpkg --purge "${installed_debs[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# Configured for /usr, the packages' prefix; installed anywhere. With nvcc
# the library carries the GPU path.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_BENCH=OFF -DKESTRIX_WERROR=ON >/dev/null
cmake --build "$build" -j "${KESTRIX_JOBS:-2}" >/dev/null

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
[ "$(cd "$prefix/include" && find . -type f)" = "./kestrix/kestrix.h" ] ||
  fail "include/ holds more than kestrix/kestrix.h: $(cd "$prefix/include" && find . -type f | tr '\n' ' ')"
library=$(readlink -f "$prefix/$libdir/libkestrix.so")
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$soname" = "libkestrix.so.${version%%.*}" ] || fail "SONAME $soname"
[ "$(basename "$library")" = "libkestrix.so.$version" ] || fail "library file $(basename "$library")"
[ -f "$prefix/$libdir/libkestrix.a" ] || fail "no static library"
[ -x "$prefix/bin/kestrix" ] || fail "no tool"
cmp LICENSE "$prefix/share/doc/kestrix/LICENSE" || fail "the licence is not installed with the documents"
if command -v help2man >/dev/null; then
  [ -f "$prefix/share/man/man1/kestrix.1.gz" ] || fail "no manual page kestrix(1)"
  # Every command's options are on the page.
  for option in --input-size --overlay --filter --frames --fps; do
    zcat "$prefix/share/man/man1/kestrix.1.gz" | grep -F -- "${option//-/\\-}" >/dev/null || fail "the manual page lacks $option"
  done
fi
if grep -q 'build gstreamer/libgstkestrix.so:' "$build/build.ninja"; then
  [ -f "$prefix/$libdir/gstreamer-1.0/libgstkestrix.so" ] || fail "the GStreamer plugin is not installed"
fi
cmake -DLIBRARY="$library" -P tests/check_exports.cmake >/dev/null
echo "installed: $soname ($(basename "$library")), libkestrix.a, the header, the tool, $(ls "$prefix/share/doc/kestrix" | tr '\n' ' ')"

# The consumers are copied out of the tree, so that nothing can reach into it.
check_output() {  # the README example converts a black frame: BT.709 black is Y 16, U 128, V 128
  local name=$1 output=$2
  [ "$output" = "ok: Y 16, U 128, V 128" ] || fail "$name printed '$output'"
  echo "$name: $output"
}
no_source_paths() {
  if grep -rqF "$src" "$@"; then fail "$* refer to the source tree: $(grep -rhoF "$src[^ ]*" "$@" | head -n 3)"; fi
}
consumer=$work/consumer
cp -r tests/library/consumer "$consumer"
# The README shows these two files; what it shows is what is built here.
readme_block() {  # language: the first such block of the README's install section
  awk -v lang="$1" '/^## / { on = ($0 == "## Install, link and ship") } on && $0 == "```" lang { block = 1; next }
    block && $0 == "```" { exit } block { print }' README.md
}
diff <(readme_block c) "$consumer/example.c" >/dev/null || fail "the README's example is not tests/library/consumer/example.c"
diff <(readme_block cmake) "$consumer/CMakeLists.txt" >/dev/null ||
  fail "the README's CMakeLists.txt is not tests/library/consumer/CMakeLists.txt"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs kestrix)
echo "$flags" >"$work/pkg-config-flags"
no_source_paths "$work/pkg-config-flags"
[ "$(pkg-config --modversion kestrix)" = "$version" ] || fail "pkg-config version $(pkg-config --modversion kestrix)"
# shellcheck disable=SC2086
(cd "$consumer" && cc -std=c99 -Wall -Werror example.c $flags -o example-pkg-config)
check_output "pkg-config consumer" "$(LD_LIBRARY_PATH=$prefix/$libdir "$consumer/example-pkg-config")"
# The static library with what pkg-config --static adds.
# shellcheck disable=SC2086
(cd "$consumer" && cc -std=c99 -Wall -Werror example.c $(pkg-config --cflags kestrix) \
  "$prefix/$libdir/libkestrix.a" $(pkg-config --static --libs kestrix | sed 's/ -lkestrix / /') \
  -o example-static)
readelf -d "$consumer/example-static" | grep 'libkestrix' >/dev/null && fail "the static consumer needs libkestrix.so"
check_output "static pkg-config consumer" "$("$consumer/example-static")"

cmake -S "$consumer" -B "$work/cmake-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
no_source_paths "$work/cmake-consumer/build.ninja"
# The installed RUNPATH leads the program to the library.
check_output "find_package consumer" "$("$work/cmake-consumer/example")"

# The static library from a project whose only language is C: the C
# compiler links, so the CMake package must bring the C++ runtime.
static_consumer=$work/static-consumer
mkdir -p "$static_consumer"
cp tests/library/static_consumer/CMakeLists.txt tests/library/consumer/example.c "$static_consumer/"
cmake -S "$static_consumer" -B "$static_consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$static_consumer/build" >"$work/static-consumer.log" 2>&1 || {
  cat "$work/static-consumer.log"; fail "kestrix::kestrix_static does not link in a C-only project"; }
readelf -d "$static_consumer/build/example_static" | grep 'libkestrix' >/dev/null &&
  fail "the C-only static consumer needs libkestrix.so"
check_output "C-only find_package consumer of kestrix::kestrix_static" "$("$static_consumer/build/example_static")"

# A host that loads and unloads the installed library, with workers running.
cc -std=c99 -Wall -Werror -I"$prefix/include" tests/library/unload_loop.c -o "$work/unload_loop" -ldl
KESTRIX_THREADS=4 "$work/unload_loop" "$library" 100
# Debian packages.
(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null 2>&1) || (cd "$build" && cpack -G DEB -B "$work/debs")
debs=("$work"/debs/*.deb)
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Description | head -n 1); Depends: $(dpkg-deb -f "$deb" Depends)"
done
runtime=$(ls "$work"/debs/libkestrix1_*.deb)
dev=$(ls "$work"/debs/libkestrix-dev_*.deb)
tool=$(ls "$work"/debs/kestrix_*.deb)
gst_deb=
if [ -f "$prefix/$libdir/gstreamer-1.0/libgstkestrix.so" ]; then
  gst_deb=$(ls "$work"/debs/gstreamer1.0-kestrix_*.deb) || fail "no gstreamer1.0-kestrix package"
  dpkg-deb -c "$gst_deb" | grep "/usr/$libdir/gstreamer-1.0/libgstkestrix.so$" >/dev/null ||
    fail "gstreamer1.0-kestrix lacks the plugin"
fi
dpkg-deb -c "$runtime" | grep "/usr/$libdir/libkestrix.so.$version" >/dev/null || fail "libkestrix1 lacks the library"
dpkg-deb -c "$dev" | grep '/usr/include/kestrix/kestrix.h' >/dev/null || fail "libkestrix-dev lacks the header"
dpkg-deb -f "$runtime" Depends | grep 'libstdc++6' >/dev/null || fail "libkestrix1 does not depend on libstdc++6"
dpkg-deb -f "$dev" Depends | grep "libkestrix1 (= $version)" >/dev/null || fail "libkestrix-dev does not depend on libkestrix1"
dpkg-deb -c "$tool" | grep '/usr/bin/kestrix$' >/dev/null || fail "the kestrix package lacks the tool"
[ "$(dpkg-deb -I "$runtime" shlibs)" = "libkestrix ${version%%.*} libkestrix1 (>= $version)" ] ||
  fail "libkestrix1's shlibs: $(dpkg-deb -I "$runtime" shlibs)"
[ "$(dpkg-deb -I "$runtime" triggers)" = "activate-noawait ldconfig" ] || fail "libkestrix1 has no ldconfig trigger"
# Each package: its own summary, the licence as its copyright file, the
# changelog with this version on top, stripped binaries, and a -dbgsym
# package with the debug information (whose build ID matches).
[ "$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Description | head -n 1; done | sort -u | wc -l)" = ${#debs[@]} ] ||
  fail "two packages share one summary"
for deb in "${debs[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  unpacked=$work/unpacked-$package
  dpkg-deb -x "$deb" "$unpacked"
  doc=$unpacked/usr/share/doc/$package
  grep -qF "$(sed -n 's/^Copyright (c) //p' LICENSE)" "$doc/copyright" && grep -qF 'Permission is hereby granted' "$doc/copyright" ||
    fail "$package: no licence in /usr/share/doc/$package/copyright"
  [ "$(zcat "$doc/changelog.gz" | sed -n 1p | cut -d" " -f1-2)" = "kestrix ($version)" ] || fail "$package: changelog.gz does not start at $version"
  while IFS= read -r binary; do
    file -b "$binary" | grep ', stripped' >/dev/null || fail "$package: ${binary#"$unpacked"} is not stripped"
    build_id=$(readelf -n "$binary" | sed -n 's/.*Build ID: //p')
    dpkg-deb -c "$work/debs/$package-dbgsym_${version}_"*.ddeb | grep "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug$" >/dev/null ||
      fail "$package: no debug information for ${binary#"$unpacked"} in $package-dbgsym"
  done < <(find "$unpacked" -type f \( -name '*.so*' -o -path '*/bin/*' \))
done
echo "packages: each with its summary, copyright, changelog, stripped binaries and a -dbgsym package; libkestrix1 with shlibs and the ldconfig trigger"
if command -v lintian >/dev/null; then
  # Lintian's errors and warnings fail the suite; its notes (hardening flags,
  # a symbols file) are printed.
  lintian --tag-display-limit 0 --fail-on error,warning --display-info "${debs[@]}" "$work"/debs/*.ddeb >"$work/lintian.txt" 2>&1 || {
    cat "$work/lintian.txt"; fail "lintian found errors or warnings in the packages"; }
  echo "lintian: no errors or warnings in $(ls "$work"/debs/*.deb "$work"/debs/*.ddeb | wc -l) packages ($(grep -c '^I: ' "$work/lintian.txt" || true) notes)"
else
  echo "not run: lintian (install lintian)"
fi

# The README's command-line examples, run as they stand with a tool at
# KESTRIX_TOOL_DIR in PATH, in a fresh folder.
readme_cli_examples() {
  local tool_dir=$1 examples=$work/cli-examples
  if ! command -v ffmpeg >/dev/null || ! ffmpeg -hide_banner -encoders 2>/dev/null | grep libx264 >/dev/null; then
    echo "not run: the README's command-line examples (they need ffmpeg with libx264)"
    return 0
  fi
  mkdir -p "$examples"
  awk '/^### / { on = ($0 == "### With ffmpeg") } /^## / { on = 0 }
       on && $0 == "```sh" { block = 1; next } block && $0 == "```" { block = 0; next } block { print }' README.md \
    >"$examples/examples.sh"
  [ "$(grep -c '^ffmpeg -f lavfi' "$examples/examples.sh")" -ge 2 ] || fail "the README's examples do not make their inputs"
  (cd "$examples" && PATH=$tool_dir:$PATH bash -euo pipefail examples.sh </dev/null >"$examples/log" 2>&1) || {
    cat "$examples/log"; fail "the README's command-line examples failed"; }
  for output in out.y4m out.mp4 frame.nv12 frame.png picture.y4m; do
    [ -s "$examples/$output" ] || fail "the README's examples left no $output"
  done
  echo "the README's command-line examples ran ($(grep -c . "$examples/examples.sh") lines), with $tool_dir/kestrix"
}

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  packages=(libkestrix1 libkestrix-dev kestrix)
  [ -n "$gst_deb" ] && packages+=(gstreamer1.0-kestrix)
  for package in "${packages[@]}"; do
    if dpkg -s "$package" >/dev/null 2>&1; then
      echo "not run: installing the packages ($package is installed already)"
      exit 0
    fi
  done
  installed_debs=(gstreamer1.0-kestrix kestrix libkestrix-dev libkestrix1)
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=120 \
    "$runtime" "$dev" "$tool" $gst_deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get could not install the packages"; }
  echo "installed tool: $(/usr/bin/kestrix info | head -n 1)"
  /usr/bin/kestrix demo --frames 3 "$work/demo.y4m" >/dev/null 2>&1
  head -c 10 "$work/demo.y4m" | grep -q '^YUV4MPEG2' || fail "the installed tool wrote no Y4M"
  echo "installed kestrix: demo.y4m of $(stat -c %s "$work/demo.y4m") bytes"
  if command -v man >/dev/null && [ -f "$prefix/share/man/man1/kestrix.1.gz" ]; then
    [ "$(man -w kestrix)" = /usr/share/man/man1/kestrix.1.gz ] || fail "man does not find kestrix(1): $(man -w kestrix 2>&1)"
    echo "man kestrix: $(man -w kestrix)"
  fi
  readme_cli_examples /usr/bin
  if [ -n "$gst_deb" ] && command -v gst-inspect-1.0 >/dev/null; then
    # GStreamer finds the packaged element with no plugin path set (a
    # registry of this run's own, so no cached one answers).
    env -u GST_PLUGIN_PATH -u GST_PLUGIN_PATH_1_0 -u GST_PLUGIN_SYSTEM_PATH -u GST_PLUGIN_SYSTEM_PATH_1_0 \
      GST_REGISTRY="$work/gst-registry.bin" gst-inspect-1.0 kestrixconvert >"$work/inspect.txt" 2>&1 || {
      cat "$work/inspect.txt"; fail "gst-inspect-1.0 does not find the packaged kestrixconvert"; }
    grep -qE "Filename +(/usr)?/$libdir/gstreamer-1.0/libgstkestrix.so$" "$work/inspect.txt" ||
      fail "kestrixconvert was not loaded from the package: $(grep Filename "$work/inspect.txt")"
    grep -q 'License *MIT' "$work/inspect.txt" || fail "the plugin's licence is $(sed -n 's/^ *License *//p' "$work/inspect.txt"), not MIT"
    echo "gst-inspect-1.0 kestrixconvert: $(sed -n 's/^ *Filename *//p' "$work/inspect.txt"), version $(sed -n 's/^ *Version *//p' "$work/inspect.txt" | head -n 1)"
  fi
  unset PKG_CONFIG_PATH
  # shellcheck disable=SC2046
  (cd "$consumer" && cc -std=c99 -Wall -Werror example.c $(pkg-config --cflags --libs kestrix) -o example-system)
  # /lib and /usr/lib are one folder on Debian; ldd may name either.
  ldd "$consumer/example-system" | grep "/$libdir/libkestrix.so.${version%%.*} " >/dev/null ||
    fail "the program does not load the packaged library"
  check_output "consumer of the installed packages" "$("$consumer/example-system")"
else
  echo "unpacked tool: $("$work/unpacked-kestrix/usr/bin/kestrix" info | head -n 1)"
  readme_cli_examples "$work/unpacked-kestrix/usr/bin"
  echo "not run: installing the packages (needs root and apt-get); the unpacked tool ran"
fi
