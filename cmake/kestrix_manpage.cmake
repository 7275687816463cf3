# SPDX-License-Identifier: MIT
# Writes the manual page kestrix(1) from the tool's own help with help2man:
# the general help and version through help2man, each command's options from
# `kestrix help COMMAND` into the include file, so the page cannot drift from
# what the tool accepts. The page is gzipped without a timestamp, as Debian
# installs them.
#   cmake -DTOOL=... -DHELP2MAN=... -DGZIP=... -DINCLUDE_IN=... -DOUTPUT=... -P kestrix_manpage.cmake
foreach(variable TOOL HELP2MAN GZIP INCLUDE_IN OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "kestrix_manpage.cmake needs -D${variable}=...")
  endif()
endforeach()

# roff: a backslash doubled, every hyphen a minus sign, and no line that starts
# with a control character.
function(kx_roff_text out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(commands "")
foreach(command convert demo)
  execute_process(COMMAND ${TOOL} help ${command} OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TOOL} help ${command} failed (${result})")
  endif()
  kx_roff_text(help "${help}")
  string(TOUPPER "${command}" title)
  string(APPEND commands "[${title} COMMAND]\n.nf\n${help}.fi\n")
endforeach()
set(KESTRIX_MAN_COMMANDS "${commands}")
get_filename_component(work "${OUTPUT}" DIRECTORY)
configure_file(${INCLUDE_IN} ${work}/kestrix.h2m @ONLY)

execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --source=kestrix --manual="User Commands"
                        --include=${work}/kestrix.h2m --output=${work}/kestrix.1 ${TOOL}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed (${result})")
endif()
# help2man dates the page with SOURCE_DATE_EPOCH when it is set; gzip -n leaves
# out the name and time.
execute_process(COMMAND ${GZIP} -9n -c ${work}/kestrix.1 OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed (${result})")
endif()
