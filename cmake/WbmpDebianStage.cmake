# SPDX-License-Identifier: MIT
# Run by cpack after the install into its staging folder, before the
# package is made: compresses the man pages with gzip -9n and takes the
# .comment and .note sections out of the binaries (as dh_strip does), as
# Debian wants them.
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE wbmp_man_pages "${stage}/*/share/man/man[1-9]/*.[1-9]")
foreach(page ${wbmp_man_pages})
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()

file(GLOB_RECURSE wbmp_files LIST_DIRECTORIES false "${stage}/*/bin/*" "${stage}/*/lib/*")
foreach(file ${wbmp_files})
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  set(options --remove-section=.comment --remove-section=.note)
  if(file MATCHES "\\.so(\\.[0-9]+)*$")
    list(APPEND options --strip-unneeded)
  endif()
  execute_process(COMMAND strip ${options} "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${file}")
  endif()
endforeach()
