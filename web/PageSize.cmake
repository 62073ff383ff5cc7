# SPDX-License-Identifier: MIT
# Prints the size of the page's scripts: wbmp.js (the WebAssembly module
# embedded in it) and page.js, against the budget of 300 KB.
file(SIZE ${PAGE_DIR}/wbmp.js module)
file(SIZE ${PAGE_DIR}/page.js script)
math(EXPR total "${module} + ${script}")
math(EXPR kb "(${total} + 512) / 1024")
set(line "page size: ${total} bytes (${kb} KiB; wbmp.js ${module}, page.js ${script}; budget 300000)")
if(total GREATER 300000)
  message(WARNING "${line}: over the budget")
else()
  message(STATUS "${line}")
endif()
