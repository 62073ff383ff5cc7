# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, then runs the installed wbmp from
# another folder: it must find its filter beside itself and convert.
set(prefix ${BUILD_DIR}/install-test-prefix)
set(work ${BUILD_DIR}/install-test-work)
file(REMOVE_RECURSE ${prefix} ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(tool ${prefix}/bin/wbmp)
execute_process(COMMAND ${tool} encode ${SAMPLE} sample.wbmp WORKING_DIRECTORY ${work}
  RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed wbmp failed to encode: ${error}")
endif()
execute_process(COMMAND ${tool} info sample.wbmp WORKING_DIRECTORY ${work}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR NOT out STREQUAL "sample.wbmp: 96 x 65, 1 bit per pixel, 780 bytes in memory\n")
  message(FATAL_ERROR "the installed wbmp info gave ${status}: ${out}${error}")
endif()
# PNG support lies in its own folder beside the filter; the kernel library
# stays installed for other hosts.
foreach(installed ${LIBDIR}/libwbmpfilter.so ${LIBDIR}/libwbmpkernel.so ${LIBDIR}/wbmp/libwbmppng.so
    ${LIBDIR}/wbmp/libwbmpshow.so)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "the install lacks ${installed}")
  endif()
endforeach()
foreach(output back.png back.pbm)
  execute_process(COMMAND ${tool} decode sample.wbmp ${output} WORKING_DIRECTORY ${work}
    RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0 OR NOT EXISTS ${work}/${output})
    message(FATAL_ERROR "the installed wbmp failed to decode to ${output}: ${error}")
  endif()
endforeach()
# The preview finds its drawing library in the same folder.
execute_process(COMMAND ${tool} show --width 40 sample.wbmp WORKING_DIRECTORY ${work}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR out STREQUAL "")
  message(FATAL_ERROR "the installed wbmp failed to show the sample: ${status}: ${error}")
endif()
file(REMOVE_RECURSE ${prefix} ${work})
