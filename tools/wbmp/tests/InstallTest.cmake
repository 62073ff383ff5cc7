# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, then runs the installed wbmp from
# another folder: it must find its filter beside itself and convert. The
# prefix is then moved elsewhere whole, and the tool must still run from it.
set(prefix ${BUILD_DIR}/install-test-prefix)
set(moved ${BUILD_DIR}/install-test-moved)
set(work ${BUILD_DIR}/install-test-work)
file(REMOVE_RECURSE ${prefix} ${moved} ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

# The layout: the filter, a plugin, the PNG support, the picture library
# and the preview's drawing in lib/wbmp/; the kernel with its SONAME link and development
# link; the headers in a folder of their own.
set(kernel ${LIBDIR}/libwbmpkernel.so)
foreach(installed ${LIBDIR}/wbmp/libwbmpfilter.so ${LIBDIR}/wbmp/libwbmppng.so ${LIBDIR}/wbmp/libwbmpshow.so
    ${LIBDIR}/wbmp/libwbmpvips.so
    ${kernel}.${VERSION} ${kernel}.${VERSION_MAJOR} ${kernel}
    ${INCLUDEDIR}/wbmp/HostInterface.h ${INCLUDEDIR}/wbmp/HostKernel.h ${INCLUDEDIR}/wbmp/WbmpCheck.h
    ${INCLUDEDIR}/wbmp/WbmpKernel.h ${INCLUDEDIR}/wbmp/WbmpKernelFiles.h
    ${MANDIR}/man1/wbmp.1)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "the install lacks ${installed}")
  endif()
endforeach()
foreach(link ${kernel}.${VERSION_MAJOR} ${kernel})
  if(NOT IS_SYMLINK ${prefix}/${link})
    message(FATAL_ERROR "the install's ${link} is not a symbolic link")
  endif()
endforeach()
foreach(misplaced ${LIBDIR}/libwbmpfilter.so ${INCLUDEDIR}/HostInterface.h ${INCLUDEDIR}/WbmpKernel.h)
  if(EXISTS ${prefix}/${misplaced})
    message(FATAL_ERROR "the install still puts ${misplaced} there")
  endif()
endforeach()

set(tool ${prefix}/bin/wbmp)
execute_process(COMMAND ${tool} encode ${SAMPLE} sample.wbmp WORKING_DIRECTORY ${work}
  RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed wbmp failed to encode: ${error}")
endif()

# A prefix copied or moved elsewhere runs as it is: the tool finds its
# libraries relative to itself.
file(RENAME ${prefix} ${moved})
set(tool ${moved}/bin/wbmp)
execute_process(COMMAND ${tool} info sample.wbmp WORKING_DIRECTORY ${work}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR NOT out STREQUAL "sample.wbmp: 96 x 65, 1 bit per pixel, 780 bytes in memory\n")
  message(FATAL_ERROR "the moved wbmp info gave ${status}: ${out}${error}")
endif()
foreach(output back.png back.pbm)
  execute_process(COMMAND ${tool} decode sample.wbmp ${output} WORKING_DIRECTORY ${work}
    RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0 OR NOT EXISTS ${work}/${output})
    message(FATAL_ERROR "the moved wbmp failed to decode to ${output}: ${error}")
  endif()
endforeach()
# The preview finds its drawing library in the same folder.
execute_process(COMMAND ${tool} show --width 40 sample.wbmp WORKING_DIRECTORY ${work}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR out STREQUAL "")
  message(FATAL_ERROR "the moved wbmp failed to show the sample: ${status}: ${error}")
endif()
# The help names the installed manual page: by its file, and by name when
# the tool's folder is in PATH, where man finds the page beside it.
execute_process(COMMAND ${tool} encode --help OUTPUT_VARIABLE out)
string(FIND "${out}" "\n  man -l ${moved}/${MANDIR}/man1/wbmp.1\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the moved wbmp's help does not name its manual page:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${moved}/bin:/usr/bin:/bin ${tool} --help OUTPUT_VARIABLE out)
string(FIND "${out}" "\nThe manual: man wbmp\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the moved wbmp's help, in PATH, does not say 'man wbmp':\n${out}")
endif()
file(REMOVE_RECURSE ${prefix} ${moved} ${work})
