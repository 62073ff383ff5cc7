# SPDX-License-Identifier: MIT
# Regenerates the sample picture and compares it with the committed file.
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the sample generator failed: ${status}")
endif()
file(SHA256 ${OUT} made)
file(SHA256 ${SAMPLE} committed)
if(NOT made STREQUAL committed)
  message(FATAL_ERROR "samples/sample.png differs from what samples/make_sample.py draws")
endif()
