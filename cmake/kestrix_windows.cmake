# The Windows DLL's extras: its export list (.def), a version resource, and
# the kit of one architecture staged under kit/<arch>/ by the target
# kestrix_kit: the DLL without its debug information, that information in
# kestrix.dll.debug (the DLL names it in a .gnu_debuglink section, where gdb
# and other DWARF debuggers find it), the .def, an import library in
# Microsoft's format (kestrix.lib, from llvm-dlltool) and the header.
# scripts/windows-kit.sh packs both architectures' into the kit's zip.
if(NOT WIN32)
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KESTRIX_KIT_ARCH x86)
  set(_kx_dlltool_machine i386)
else()
  set(KESTRIX_KIT_ARCH x64)
  set(_kx_dlltool_machine i386:x86-64)
endif()

enable_language(RC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrix.rc.in ${CMAKE_BINARY_DIR}/kestrix_version.rc @ONLY)
set(KESTRIX_DEF ${PROJECT_SOURCE_DIR}/kestrix/kestrix.def)
target_sources(kestrix PRIVATE ${KESTRIX_DEF} ${CMAKE_BINARY_DIR}/kestrix_version.rc)

find_program(KESTRIX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
set(_kx_kit ${CMAKE_BINARY_DIR}/kit/${KESTRIX_KIT_ARCH})
if(KESTRIX_LLVM_DLLTOOL)
  add_custom_command(
    OUTPUT ${_kx_kit}/kestrix.lib
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_kx_kit}
    COMMAND ${KESTRIX_LLVM_DLLTOOL} -m ${_kx_dlltool_machine} -d ${KESTRIX_DEF} -D kestrix.dll -l ${_kx_kit}/kestrix.lib
    DEPENDS ${KESTRIX_DEF}
    COMMENT "Import library for Microsoft's linker (${KESTRIX_KIT_ARCH})")
  add_custom_target(kestrix_kit
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:kestrix> kestrix.dll.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=kestrix.dll.debug $<TARGET_FILE:kestrix> kestrix.dll
    COMMAND ${CMAKE_COMMAND} -E copy ${KESTRIX_DEF} ${_kx_kit}/
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/kestrix/kestrix.h ${CMAKE_BINARY_DIR}/kit/include/kestrix/kestrix.h
    DEPENDS kestrix ${_kx_kit}/kestrix.lib
    WORKING_DIRECTORY ${_kx_kit}
    COMMENT "Windows kit (${KESTRIX_KIT_ARCH}) in ${CMAKE_BINARY_DIR}/kit")
else()
  message(STATUS "kestrix: llvm-dlltool not found, no Windows kit")
endif()
