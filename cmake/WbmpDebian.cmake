# SPDX-License-Identifier: MIT
# The documents Debian expects with an install (share/doc/wbmp/copyright in
# its machine-readable form, changelog.gz made from NEWS.md) and the Debian
# package that `cpack -G DEB` builds. Build the package in a build folder
# configured with -DCMAKE_INSTALL_PREFIX=/usr (the library folder is then
# lib/<multiarch>, as Debian has it); scripts/check-package does it and
# checks the result with lintian.

# The date of the newest NEWS.md entry, for the changelog; change it with
# each release.
set(WBMP_RELEASE_DATE "Thu, 24 Dec 2026 12:00:00 +0000")
set(WBMP_MAINTAINER "the wbmp authors <wbmp-authors@example.org>")

set(wbmp_doc_dir ${CMAKE_BINARY_DIR}/doc-debian)
file(MAKE_DIRECTORY ${wbmp_doc_dir})

# copyright: the licence in Debian's copyright format ("Expat" is Debian's
# name for the MIT licence), with its blank lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE wbmp_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" wbmp_copyright_line "${wbmp_license}")
set(wbmp_copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n\nCopyright [^\n]*\n\n" "" wbmp_license_body "${wbmp_license}")
string(REGEX REPLACE "\n+$" "" wbmp_license_body "${wbmp_license_body}")
string(REGEX REPLACE "\n\n" "\n.\n" wbmp_license_body "${wbmp_license_body}")
string(REGEX REPLACE "\n" "\n " wbmp_license_body "${wbmp_license_body}")
file(WRITE ${wbmp_doc_dir}/copyright.new
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: wbmp
Upstream-Contact: ${WBMP_MAINTAINER}

Files: *
Copyright: ${wbmp_copyright_holder}
License: Expat
 ${wbmp_license_body}
")
configure_file(${wbmp_doc_dir}/copyright.new ${wbmp_doc_dir}/copyright COPYONLY)

# changelog: each "## VERSION" entry of NEWS.md becomes a Debian changelog
# entry, each paragraph or "- " item a "*" item, wrapped at 78 columns,
# without Markdown's backquotes. Semicolons, which separate CMake's list
# elements, stand as the byte 0x01 meanwhile (one column, as they take).
string(ASCII 1 wbmp_semicolon)
file(READ ${PROJECT_SOURCE_DIR}/NEWS.md wbmp_news)
string(REPLACE ";" "${wbmp_semicolon}" wbmp_news "${wbmp_news}")
string(REPLACE "\n" ";" wbmp_news "${wbmp_news}")
set(wbmp_items "")
set(wbmp_item "")
set(wbmp_changelog "")
function(wbmp_wrap_item text out)
  string(REPLACE "`" "" text "${text}")
  string(REGEX REPLACE "[ \t]+" ";" words "${text}")
  set(result "")
  set(line "  *")
  foreach(word ${words})
    string(LENGTH "${line} ${word}" length)
    if(length GREATER 78 AND NOT line MATCHES "^ *\\*?$")
      string(APPEND result "${line}\n")
      set(line "   ")
    endif()
    string(APPEND line " ${word}")
  endforeach()
  set(${out} "${result}${line}\n" PARENT_SCOPE)
endfunction()
macro(wbmp_end_item)
  if(NOT wbmp_item STREQUAL "")
    wbmp_wrap_item("${wbmp_item}" wrapped)
    string(APPEND wbmp_items "${wrapped}")
    set(wbmp_item "")
  endif()
endmacro()
macro(wbmp_end_entry)
  wbmp_end_item()
  if(DEFINED wbmp_entry_version)
    string(APPEND wbmp_changelog "wbmp (${wbmp_entry_version}) unstable; urgency=medium\n\n${wbmp_items}\n"
      " -- ${WBMP_MAINTAINER}  ${WBMP_RELEASE_DATE}\n\n")
  endif()
  set(wbmp_items "")
endmacro()
foreach(line IN LISTS wbmp_news)
  if(line MATCHES "^## +([0-9][^ ]*)")
    wbmp_end_entry()
    set(wbmp_entry_version ${CMAKE_MATCH_1})
  elseif(NOT DEFINED wbmp_entry_version OR line MATCHES "^#")
  elseif(line MATCHES "^- +(.*)")
    wbmp_end_item()
    set(wbmp_item "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[ \t]*$")
    wbmp_end_item()
  else()
    string(STRIP "${line}" line)
    string(APPEND wbmp_item " ${line}")
  endif()
endforeach()
wbmp_end_entry()
string(REGEX REPLACE "\n\n$" "\n" wbmp_changelog "${wbmp_changelog}")
string(REPLACE "${wbmp_semicolon}" ";" wbmp_changelog "${wbmp_changelog}")
if(NOT wbmp_changelog MATCHES "^wbmp \\(${PROJECT_VERSION}\\)")
  message(WARNING "NEWS.md has no entry for ${PROJECT_VERSION} at its top")
endif()
file(WRITE ${wbmp_doc_dir}/changelog.new "${wbmp_changelog}")
configure_file(${wbmp_doc_dir}/changelog.new ${wbmp_doc_dir}/changelog COPYONLY)

# gzip -9n: no name or time in the header, so the bytes depend on the text
# alone.
find_program(WBMP_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${wbmp_doc_dir}/changelog.gz
  COMMAND ${WBMP_GZIP} -9nc ${wbmp_doc_dir}/changelog > ${wbmp_doc_dir}/changelog.gz
  DEPENDS ${wbmp_doc_dir}/changelog
  COMMENT "Compressing the changelog")
add_custom_target(wbmp_debian_docs ALL DEPENDS ${wbmp_doc_dir}/changelog.gz)
install(FILES ${wbmp_doc_dir}/copyright ${wbmp_doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package: one binary package holding the tool, the kernel, the
# filter, the headers and the files for pkg-config and find_package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wbmp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the wbmp authors")
set(CPACK_PACKAGE_CONTACT "${WBMP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "codec for WBMP images: filter library, reference kernel and tool")
# The package installs under /usr whatever prefix the build was configured
# for; its library folder is lib/<multiarch> only in a build configured for
# /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WBMP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debian's description: the summary above, then this long text (CPack
# indents it).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "WBMP (type 0: one bit per pixel, black and white) for imaging hosts and
the command line. The package holds the filter, a plugin that a host loads
with dlopen; the reference kernel libwbmpkernel, which provides the
filter's kernel operations over POSIX files, memory and bitmaps; the wbmp
tool, which converts WBMP to and from PNG and PNM, brings photos and
drawings (JPEG, WebP, GIF, TIFF, BMP, SVG, through libvips) to a
display's size as one-bit images, and previews them in the terminal; and the headers, pkg-config and CMake files to build a host.")
# Dependencies from the libraries the binaries need; a shlibs file for
# the kernel, so that a host built against it depends on this version or a
# later one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The loader's cache is updated through dpkg's ldconfig trigger; the
# package is then made again without CPack's postinst and postrm, which
# call ldconfig, and with a symbols file (WbmpDebianRepack.cmake).
file(WRITE ${CMAKE_BINARY_DIR}/debian-control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-control/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/WbmpDebianRepack.cmake)
# Man pages are compressed and binaries stripped of their comments in the
# staging folder, as Debian wants them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/WbmpDebianStage.cmake)
include(CPack)
