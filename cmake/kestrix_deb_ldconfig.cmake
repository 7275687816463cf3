# SPDX-License-Identifier: MIT
# CPack post-build script, finishing what CPack 3.25 leaves short of Debian's
# rules:
# - the shared library's package runs ldconfig through dpkg's trigger, as
#   Debian's packages do, rather than from the postinst and postrm scripts
#   that CPack writes;
# - the -dbgsym packages get md5sums of their own paths (CPack lists absolute
#   paths of its staging tree) and, as Debian's own, their documentation
#   folder as a link to that of the package they belong to.
find_program(_kx_dpkg_deb dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  set(is_runtime FALSE)
  set(is_debug FALSE)
  if(name MATCHES "^${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}_.*\\.deb$")
    set(is_runtime TRUE)
  elseif(name MATCHES "^([^_]+-dbgsym)_.*\\.ddeb$")
    set(is_debug TRUE)
    set(debug_package "${CMAKE_MATCH_1}")
  endif()
  if(NOT is_runtime AND NOT is_debug)
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${_kx_dpkg_deb} -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(is_runtime)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
  else()
    # As Debian's own: the documentation folder is a link to the package's.
    string(REGEX REPLACE "-dbgsym$" "" main_package "${debug_package}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${main_package}" "${tree}/usr/share/doc/${debug_package}" SYMBOLIC)
    file(GLOB_RECURSE files RELATIVE "${tree}" LIST_DIRECTORIES FALSE "${tree}/usr/lib/*")
    list(SORT files)
    set(sums "")
    foreach(file IN LISTS files)
      file(MD5 "${tree}/${file}" sum)
      string(APPEND sums "${sum}  ${file}\n")
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  endif()
  execute_process(COMMAND ${_kx_dpkg_deb} --root-owner-group -Zxz -b "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
