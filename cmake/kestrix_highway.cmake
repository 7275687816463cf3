# Highway for the CPU device's fast paths.
#
# Native builds use the installed package (libhwy-dev). Debian has no mingw
# build of Highway, so the Windows cross builds compile the parts of it the
# library needs (run-time dispatch: targets.cc and per_target.cc) from
# Debian's source package, unpacked once into the build tree by
# `apt-get source highway` (which needs a deb-src entry and dpkg-dev).
# KESTRIX_HIGHWAY_SOURCE names an unpacked tree to use instead.
#
# KESTRIX_HIGHWAY_FROM_SOURCE builds it that way natively too, for a library
# that needs no libhwy.so at run time (the Python wheel); where no source is
# to be had, such a build falls back to the installed package.
set(KESTRIX_HIGHWAY_VERSION 1.0.3)
option(KESTRIX_HIGHWAY_FROM_SOURCE "Compile Highway's run-time dispatch into the library from its source" OFF)

# A build without SIMD neither looks for Highway nor links it.
if(NOT KESTRIX_SIMD)
  set(hwy_FOUND FALSE)
  return()
endif()

if(NOT (WIN32 AND CMAKE_CROSSCOMPILING) AND NOT KESTRIX_HIGHWAY_FROM_SOURCE)
  find_package(hwy 1.0 QUIET)
  return()
endif()

# This Highway is private to the build, so the Windows build ships as the kit
# (target kestrix_kit) rather than through install rules.
if(NOT DEFINED KESTRIX_INSTALL)
  set(KESTRIX_INSTALL OFF)
endif()

set(KESTRIX_HIGHWAY_SOURCE "" CACHE PATH "Unpacked Highway ${KESTRIX_HIGHWAY_VERSION} source for the Windows build")
set(_kx_hwy_source "${KESTRIX_HIGHWAY_SOURCE}")
if(NOT _kx_hwy_source)
  set(_kx_hwy_fetch "${CMAKE_BINARY_DIR}/highway-source")
  set(_kx_hwy_source "${_kx_hwy_fetch}/highway-${KESTRIX_HIGHWAY_VERSION}")
  if(NOT EXISTS "${_kx_hwy_source}/hwy/targets.cc")
    find_program(KESTRIX_APT_GET apt-get)
    if(KESTRIX_APT_GET)
      file(REMOVE_RECURSE "${_kx_hwy_fetch}")
      file(MAKE_DIRECTORY "${_kx_hwy_fetch}")
      message(STATUS "kestrix: fetching Debian's Highway source package (apt-get source highway)")
      execute_process(COMMAND ${KESTRIX_APT_GET} source -qq highway WORKING_DIRECTORY "${_kx_hwy_fetch}"
                      RESULT_VARIABLE _kx_hwy_result OUTPUT_VARIABLE _kx_hwy_log ERROR_VARIABLE _kx_hwy_log)
      if(NOT _kx_hwy_result EQUAL 0)
        message(STATUS "kestrix: apt-get source highway failed: ${_kx_hwy_log}")
      endif()
    endif()
  endif()
endif()

if(NOT EXISTS "${_kx_hwy_source}/hwy/targets.cc")
  message(STATUS "kestrix: no Highway ${KESTRIX_HIGHWAY_VERSION} source at ${_kx_hwy_source} "
                 "(add a deb-src entry and install dpkg-dev, or set KESTRIX_HIGHWAY_SOURCE)")
  set(hwy_FOUND FALSE)
  if(NOT WIN32)
    find_package(hwy 1.0 QUIET)
    if(hwy_FOUND)
      message(STATUS "kestrix: linking the installed Highway (libhwy.so) instead")
    endif()
  endif()
  return()
endif()

add_library(kestrix_hwy STATIC "${_kx_hwy_source}/hwy/targets.cc" "${_kx_hwy_source}/hwy/per_target.cc")
# Its headers are for building kestrix only; users of the installed static
# library link the archive and need no Highway headers.
target_include_directories(kestrix_hwy SYSTEM PUBLIC "$<BUILD_INTERFACE:${_kx_hwy_source}>")
target_compile_definitions(kestrix_hwy PUBLIC HWY_STATIC_DEFINE)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # Highway 1.0.3 leaves AVX2 out on 32-bit x86 as possibly not compiling;
  # GCC 12 compiles it, and the Windows suite checks its bytes. AVX-512 stays
  # out: no machine here can run it.
  target_compile_definitions(kestrix_hwy PUBLIC "$<$<COMPILE_LANGUAGE:CXX>:HWY_BROKEN_TARGETS=(HWY_AVX3|HWY_AVX3_DL)>")
endif()
set_target_properties(kestrix_hwy PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
add_library(hwy::hwy ALIAS kestrix_hwy)
set(hwy_FOUND TRUE)
set(hwy_VERSION "${KESTRIX_HIGHWAY_VERSION} (from source)")
