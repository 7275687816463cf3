# Fails when a layer includes one above it: the kernel bodies include only
# each other, the runtime (every device) includes nothing of the module that
# registers the kernels with it, and the runtime's own files, which every
# device sees, include no device's. Run as cmake -DSOURCE=<tree> -P.
function(check_layer folder forbidden)
  set(glob GLOB_RECURSE)
  if(ARGV2 STREQUAL "ONLY_TOP")  # the folder's own files, not its subfolders'
    set(glob GLOB)
  endif()
  file(${glob} files ${SOURCE}/kestrix/${folder}/*.h ${SOURCE}/kestrix/${folder}/*.cpp
       ${SOURCE}/kestrix/${folder}/*.cu)
  if(NOT files)
    message(FATAL_ERROR "no sources under kestrix/${folder}")
  endif()
  set(found "")
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      foreach(layer IN LISTS forbidden)
        if(line MATCHES "[\"</]${layer}/")
          file(RELATIVE_PATH name ${SOURCE} ${file})
          list(APPEND found "${name}: ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(LENGTH files count)
  if(found)
    string(REPLACE ";" "\n  " found "${found}")
    message(FATAL_ERROR "kestrix/${folder} includes from a layer above it:\n  ${found}")
  endif()
  message(STATUS "kestrix/${folder}: ${count} files, nothing included from ${forbidden}")
endfunction()

check_layer(kernels "module;runtime")
check_layer(runtime "module")
check_layer(runtime "module;runtime/cpu;runtime/cuda" ONLY_TOP)
