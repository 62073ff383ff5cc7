# SPDX-License-Identifier: MIT
# Runs a program that crashes on purpose (PROGRAM, with argument HOW, under
# the command in EMULATOR; with SELF_TEST set, any test program, made to
# crash while it starts) and checks that it ends with status STATUS and
# says so on stderr.
set(environment "")
set(label "${HOW}")
if(SELF_TEST)
  set(environment ${CMAKE_COMMAND} -E env WBMP_LAST_CHANCE_SELF_TEST=1)
  get_filename_component(label ${PROGRAM} NAME)
endif()
execute_process(COMMAND ${environment} ${EMULATOR} ${PROGRAM} ${HOW}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL STATUS)
  message(FATAL_ERROR "${label}: status '${status}', expected ${STATUS}\nstdout: ${out}\nstderr: ${err}")
endif()
if(NOT err MATCHES "unhandled exception 0x[0-9A-F]+ at ")
  message(FATAL_ERROR "${label}: no report on stderr\nstderr: ${err}")
endif()
message(STATUS "${label}: ended with status ${status}: ${err}")
