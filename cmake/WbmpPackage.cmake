# SPDX-License-Identifier: MIT
# The package configuration that hosts built against an installed copy
# find with find_package(wbmp) (see examples/), and the test that installs
# this build to a temporary prefix and builds and runs the example host
# against that prefix alone, with this build's sanitizer flags.
include(CMakePackageConfigHelpers)

set(WBMP_KERNEL_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}wbmpkernel${CMAKE_SHARED_LIBRARY_SUFFIX})
set(WBMP_FILTER_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}wbmpfilter${CMAKE_SHARED_LIBRARY_SUFFIX})
set(wbmp_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/wbmp)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/wbmpConfig.cmake.in ${CMAKE_BINARY_DIR}/wbmpConfig.cmake
  INSTALL_DESTINATION ${wbmp_config_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/wbmpConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/wbmpConfig.cmake ${CMAKE_BINARY_DIR}/wbmpConfigVersion.cmake
  DESTINATION ${wbmp_config_dir})

if(WBMP_BUILD_TESTS)
  set(wbmp_example_flags "")
  if(WBMP_SANITIZE)
    set(wbmp_example_flags "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
  elseif(WBMP_TSAN)
    set(wbmp_example_flags "-fsanitize=thread")
  endif()
  add_test(NAME example_host_against_install
    COMMAND bash ${PROJECT_SOURCE_DIR}/examples/check-against-install
      ${CMAKE_BINARY_DIR} ${CMAKE_C_COMPILER} "${wbmp_example_flags}")
  set_tests_properties(example_host_against_install PROPERTIES TIMEOUT 300)
endif()
