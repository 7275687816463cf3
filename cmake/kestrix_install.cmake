# Installing and shipping: GNUInstallDirs layout, the shared library's version
# and SONAME, pkg-config files, the CMake package (kestrix::kestrix and
# kestrix::kestrix_static) and the Debian packages made by CPack.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Consumers see the public header alone: inside the tree through a copy of it,
# installed under include/.
set(KESTRIX_PUBLIC_INCLUDE ${PROJECT_BINARY_DIR}/public_include)
configure_file(${PROJECT_SOURCE_DIR}/kestrix/kestrix.h ${KESTRIX_PUBLIC_INCLUDE}/kestrix/kestrix.h COPYONLY)

set(KESTRIX_SHARED_LIBRARIES kestrix)
foreach(library IN LISTS KESTRIX_SHARED_LIBRARIES)
  target_include_directories(${library} INTERFACE $<BUILD_INTERFACE:${KESTRIX_PUBLIC_INCLUDE}>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(NOT WIN32)
    set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
endforeach()
target_include_directories(kestrix_static INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The static library is C++ inside: a program linked by the C compiler (a
# C-only project) needs the C++ runtime and libm named, as the C++ driver adds
# them by itself.
if(NOT MSVC)
  target_link_libraries(kestrix_static INTERFACE "$<$<NOT:$<LINK_LANGUAGE:CXX>>:stdc++;m>")
endif()
if(WIN32)
  target_compile_definitions(kestrix_static INTERFACE KESTRIX_STATIC)
else()
  # libkestrix.a beside libkestrix.so, as -lkestrix -static expects.
  set_target_properties(kestrix_static PROPERTIES OUTPUT_NAME kestrix)
endif()

# A project that builds kestrix inside its own (add_subdirectory) installs
# only what it chooses.
option(KESTRIX_INSTALL "Install rules, pkg-config files, the CMake package and CPack" ${PROJECT_IS_TOP_LEVEL})
if(NOT KESTRIX_INSTALL)
  return()
endif()

# Components: runtime (the shared libraries), dev (header, static library,
# link files), tool (the command-line program and the documentation).
install(TARGETS ${KESTRIX_SHARED_LIBRARIES} EXPORT kestrixTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS kestrix_static EXPORT kestrixTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# Highway compiled in the tree (the Windows builds) goes with the static
# library that needs it.
set(KESTRIX_HWY_IN_TREE FALSE)
if(TARGET kestrix_hwy)
  set(KESTRIX_HWY_IN_TREE TRUE)
  install(TARGETS kestrix_hwy EXPORT kestrixTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()
install(FILES kestrix/kestrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrix COMPONENT dev)
if(TARGET kestrix_cli)
  install(TARGETS kestrix_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()
if(TARGET gstkestrix)
  # Where GStreamer looks for its plugins (pkg-config's pluginsdir for /usr).
  install(TARGETS gstkestrix LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0 COMPONENT gstreamer)
endif()
install(FILES README.md docs/ARCHITECTURE.md docs/demo.png DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
# The licence beside the documents of a plain install; the Debian packages
# carry it as each package's copyright file instead (below).
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# The manual page, from the tool's help.
find_program(KESTRIX_HELP2MAN help2man)
find_program(KESTRIX_GZIP gzip)
if(TARGET kestrix_cli AND KESTRIX_HELP2MAN AND KESTRIX_GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(KESTRIX_MANPAGE ${PROJECT_BINARY_DIR}/man/kestrix.1.gz)
  add_custom_command(
    OUTPUT ${KESTRIX_MANPAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:kestrix_cli> -DHELP2MAN=${KESTRIX_HELP2MAN} -DGZIP=${KESTRIX_GZIP}
            -DINCLUDE_IN=${PROJECT_SOURCE_DIR}/packaging/kestrix.h2m.in -DOUTPUT=${KESTRIX_MANPAGE}
            -P ${PROJECT_SOURCE_DIR}/cmake/kestrix_manpage.cmake
    DEPENDS kestrix_cli ${PROJECT_SOURCE_DIR}/packaging/kestrix.h2m.in ${PROJECT_SOURCE_DIR}/cmake/kestrix_manpage.cmake
    COMMENT "Manual page kestrix(1)")
  add_custom_target(kestrix_manpage ALL DEPENDS ${KESTRIX_MANPAGE})
  install(FILES ${KESTRIX_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
elseif(TARGET kestrix_cli)
  message(STATUS "kestrix: help2man or gzip not found, no manual page")
endif()

# pkg-config: relocatable, the prefix is found from the .pc file's own place.
set(KESTRIX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KESTRIX_PC_TO_PREFIX /prefix/${KESTRIX_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" KESTRIX_PC_TO_PREFIX "${KESTRIX_PC_TO_PREFIX}")
# Static linking needs the C++ runtime, threads and, for the SIMD paths, Highway.
set(KESTRIX_PC_REQUIRES_PRIVATE "")
set(KESTRIX_PC_HWY "")
if(KESTRIX_HWY_IN_TREE)
  set(KESTRIX_PC_HWY "-lkestrix_hwy ")
elseif(hwy_FOUND)
  set(KESTRIX_PC_REQUIRES_PRIVATE "libhwy")
endif()
foreach(library IN LISTS KESTRIX_SHARED_LIBRARIES)
  set(KESTRIX_PC_LIBRARY ${library})
  set(KESTRIX_PC_DESCRIPTION "Per-frame resize, logo overlay and BGR(A) to YUV 4:2:0 conversion")
  # The GPU path opens the CUDA driver at run time.
  set(KESTRIX_PC_LIBS_PRIVATE "${KESTRIX_PC_HWY}-lstdc++ -lm -pthread")
  if(KESTRIX_GPU)
    set(KESTRIX_PC_LIBS_PRIVATE "${KESTRIX_PC_HWY}-lstdc++ -lm -pthread -ldl")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrix.pc.in ${PROJECT_BINARY_DIR}/${library}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${library}.pc DESTINATION ${KESTRIX_PKGCONFIG_DIR} COMPONENT dev)
endforeach()

# CMake package.
set(KESTRIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrix)
install(EXPORT kestrixTargets NAMESPACE kestrix:: DESTINATION ${KESTRIX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/kestrixConfig.cmake.in ${PROJECT_BINARY_DIR}/kestrixConfig.cmake
                              INSTALL_DESTINATION ${KESTRIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrixConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestrixConfig.cmake ${PROJECT_BINARY_DIR}/kestrixConfigVersion.cmake
        DESTINATION ${KESTRIX_CMAKE_DIR} COMPONENT dev)

# Debian packages: libkestrix1 (the shared library), libkestrix-dev
# (everything to build against it), kestrix (the tool, its manual page and
# the documentation) and gstreamer1.0-kestrix (the element), each with a
# -dbgsym package of its debug information.
set(CPACK_PACKAGE_NAME kestrix)
set(CPACK_PACKAGE_VENDOR "The kestrix authors")
set(KESTRIX_DEB_MAINTAINER "kestrix developers <dev@kestrix.dev>" CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${KESTRIX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRIX_DEB_MAINTAINER}")
# No package-wide summary: CPack would put it before each package's own.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
if(TARGET gstkestrix)
  list(APPEND CPACK_COMPONENTS_ALL gstreamer)
endif()
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrix)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file lets programs built against libkestrix1 depend on it; the
# library's symbols carry the version node KESTRIX_1, so any later 1.x does.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/kestrix_deb_ldconfig.cmake)
# Stripped binaries in the packages, their debug information in -dbgsym
# packages (.ddeb).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkestrix${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkestrix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kestrix)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION video)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-kestrix)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION video)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The static library and its link files need Highway's development files.
if(hwy_FOUND)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libhwy-dev")
endif()
# Descriptions: the first line is the summary; CPack indents the rest and
# turns empty lines into Debian's paragraph breaks.
set(KESTRIX_DEB_ABOUT
"kestrix resizes BGR24 and BGRA frames, blends a logo with alpha into them
and converts them to YUV 4:2:0 (I420 or NV12, BT.709 limited range), on
the CPU with SIMD fast paths or on an NVIDIA GPU through the CUDA driver,
with the same bytes on every device.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "per-frame resize, logo overlay and YUV 4:2:0 conversion - library
${KESTRIX_DEB_ABOUT}

This package holds the shared library, libkestrix.so.${PROJECT_VERSION_MAJOR}.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "per-frame resize, logo overlay and YUV 4:2:0 conversion - development files
${KESTRIX_DEB_ABOUT}

This package holds the C header, the static library, the pkg-config file
and the CMake package (find_package(kestrix)).")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "per-frame resize, logo overlay and YUV 4:2:0 conversion - tool
${KESTRIX_DEB_ABOUT}

This package holds the command-line program kestrix, which converts PNG
pictures and raw frame streams (from ffmpeg, say) to Y4M or raw I420 and
NV12, and makes a moving test pattern, with its manual page and the
documentation.")
set(CPACK_DEBIAN_GSTREAMER_DESCRIPTION "per-frame resize, logo overlay and YUV 4:2:0 conversion - GStreamer element
${KESTRIX_DEB_ABOUT}

This package holds the GStreamer plugin with the element kestrixconvert:
BGR, BGRx or BGRA video in, I420 or NV12 out at the size downstream asks
for, with an optional PNG logo.")

# Each package's /usr/share/doc/<package>: the licence as a machine-readable
# copyright file and the changelog, gzipped as Debian keeps them. Only the
# packages get these (EXCLUDE_FROM_ALL: installed per component, as CPack
# does, not by a plain install).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _kx_license)
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" _kx_license "${_kx_license}")
string(REGEX REPLACE "\n+$" "" _kx_license "${_kx_license}")
string(REPLACE "\n\n" "\n.\n" _kx_license "${_kx_license}")
string(REPLACE "\n" "\n " _kx_license " ${_kx_license}")
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _kx_copyright_line REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" _kx_copyright_holder "${_kx_copyright_line}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kestrix

Files: *
Copyright: ${_kx_copyright_holder}
License: Expat

License: Expat
${_kx_license}
")
set(_kx_changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
find_program(KESTRIX_GZIP gzip)
if(KESTRIX_GZIP)
  add_custom_command(OUTPUT ${_kx_changelog}
                     COMMAND ${KESTRIX_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${_kx_changelog}
                     DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
  add_custom_target(kestrix_deb_changelog ALL DEPENDS ${_kx_changelog})
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog _kx_changelog_top LIMIT_COUNT 1)
if(NOT _kx_changelog_top MATCHES "^kestrix \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/debian/changelog does not start with an entry for ${PROJECT_VERSION}")
endif()
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} _kx_upper)
  set(_kx_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_kx_upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${_kx_doc} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(KESTRIX_GZIP)
    install(FILES ${_kx_changelog} DESTINATION ${_kx_doc} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
include(CPack)
