# SPDX-License-Identifier: MIT
# Runs a program that crashes on purpose (PROGRAM, with argument HOW, under
# the command in EMULATOR) and checks that it ends with status STATUS and
# says so on stderr.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${HOW}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL STATUS)
  message(FATAL_ERROR "${HOW}: status '${status}', expected ${STATUS}\nstdout: ${out}\nstderr: ${err}")
endif()
if(NOT err MATCHES "unhandled exception 0x[0-9A-F]+ at ")
  message(FATAL_ERROR "${HOW}: no report on stderr\nstderr: ${err}")
endif()
message(STATUS "${HOW}: ended with status ${status}: ${err}")
