# SPDX-License-Identifier: MIT
# What hosts built against an installed copy find it with: the CMake
# package for find_package(wbmp) and wbmp.pc for pkg-config (see examples/),
# and the test that installs this build to a temporary prefix and builds and
# runs the example host against that prefix alone, three ways, with this
# build's sanitizer flags.
include(CMakePackageConfigHelpers)

if(WIN32)
  set(WBMP_FILTER_FILE wbmpfilter.dll)  # no lib prefix
else()
  set(WBMP_FILTER_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}wbmpfilter${CMAKE_SHARED_LIBRARY_SUFFIX})
endif()
set(wbmp_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/wbmp)

# The exported targets wbmp::kernel and wbmp::headers, also under these
# names for a project that adds this one as a subfolder.
set_target_properties(wbmpkernel PROPERTIES EXPORT_NAME kernel)
set_target_properties(wbmphost PROPERTIES EXPORT_NAME headers)
add_library(wbmp::kernel ALIAS wbmpkernel)
add_library(wbmp::headers ALIAS wbmphost)
install(TARGETS wbmphost EXPORT wbmpTargets)
install(EXPORT wbmpTargets NAMESPACE wbmp:: DESTINATION ${wbmp_config_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/wbmpConfig.cmake.in ${CMAKE_BINARY_DIR}/wbmpConfig.cmake
  INSTALL_DESTINATION ${wbmp_config_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/wbmpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/wbmpConfig.cmake ${CMAKE_BINARY_DIR}/wbmpConfigVersion.cmake
  DESTINATION ${wbmp_config_dir})

# wbmp.pc names the prefix it is installed under (cmake --install --prefix
# included), so it is written at install time, straight into that prefix.
set(WBMP_PC_PREFIX "@WBMP_INSTALL_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wbmp.pc.in ${CMAKE_BINARY_DIR}/wbmp.pc.in @ONLY)
install(CODE "
  file(READ \"${CMAKE_BINARY_DIR}/wbmp.pc.in\" wbmp_pc)
  string(REPLACE \"@WBMP_INSTALL_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" wbmp_pc \"\${wbmp_pc}\")
  set(wbmp_pc_file \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/wbmp.pc\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${wbmp_pc_file}\")
  file(WRITE \"\$ENV{DESTDIR}\${wbmp_pc_file}\" \"\${wbmp_pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${wbmp_pc_file}\")")

# (Windows builds check the example under Wine: examples/check-on-wine.)
if(BUILD_TESTING AND NOT WIN32)
  set(wbmp_example_flags "")
  if(WBMP_SANITIZE)
    set(wbmp_example_flags "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
  elseif(WBMP_TSAN)
    set(wbmp_example_flags "-fsanitize=thread")
  endif()
  add_test(NAME example_host_against_install
    COMMAND bash ${PROJECT_SOURCE_DIR}/examples/check-against-install
      ${CMAKE_BINARY_DIR} ${CMAKE_C_COMPILER} "${wbmp_example_flags}" ${CMAKE_INSTALL_LIBDIR})
  set_tests_properties(example_host_against_install PROPERTIES TIMEOUT 300)
endif()

# The Debian documents and package (cpack -G DEB).
if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WbmpDebian.cmake)
endif()
