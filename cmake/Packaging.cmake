# SPDX-License-Identifier: MIT
# Installation of the programs and their manual pages, and the Debian package.
#
#   cmake --install BUILD --prefix DIR   puts the programs into DIR/bin, the pages into
#                                        DIR/share/man/man1 and DIR/share/man/man5, and the
#                                        copyright and changelog into DIR/share/doc/kestrove-glimmet
#   cd BUILD && cpack -G DEB             makes kestrove-glimmet_VERSION_ARCH.deb
# The package holds exactly what the installation installs.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME kestrove-glimmet)
set(CPACK_PACKAGE_VENDOR "kestrove and glimmet authors")
set(PACKAGE_MAINTAINER "kestrove and glimmet authors <kestrove-glimmet@kestrove-glimmet.example>"
    CACHE STRING "The Maintainer field of the Debian package: a name and an address")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
# The package is made here, from the project's own files, so it is a native package: its
# version is the project's, without a Debian revision, and its changelog is the project's.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The date of the changelog's entry for this version: it changes with every release.
set(PACKAGE_RELEASE_DATE "Wed, 16 Dec 2026 12:00:00 +0000")
set(PACKAGE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})

install(TARGETS kestrove glimmet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The installed programs are stripped of their symbols and of the compiler's notes (.comment,
# .note), as Debian strips the programs it ships; the build tree keeps its debugging symbols.
# The identification strings are data and stay.
install(CODE "set(strip \"${CMAKE_STRIP}\")\nset(bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(NOT strip)
    message(FATAL_ERROR "no strip was found when the build was configured: install binutils")
  endif()
  foreach(program "$<TARGET_FILE_NAME:kestrove>" "$<TARGET_FILE_NAME:glimmet>")
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${bindir}/${program}")
    execute_process(COMMAND "${strip}" --remove-section=.comment --remove-section=.note "${path}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${strip} ${path} failed: ${status}")
    endif()
  endforeach()
]])
add_subdirectory(doc)

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "carry settings between profile files and list identification strings")
# The long description, its lines kept short as Debian's control files want them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "kestrove carries four settings (MS1Freq, MS2Freq, MS1QuadPol, MS2QuadPol)\n"
  "from an old parameter file into a new one. It rewrites the new file\n"
  "atomically and durably, and appends a dated revision section for every\n"
  "setting it changes.\n"
  "glimmet scans any file for a target string, by default the identification\n"
  "marker @(#), and prints the printable text that follows each occurrence;\n"
  "run over a program, it lists the identification strings the program\n"
  "carries.")

set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package's Depends line: worked out from the libraries the programs link where the Debian
# tool for it (and file, which CPack runs to find the programs) is installed, else the C and
# C++ run-time libraries, which cover any build.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(FILE_COMMAND file)
if(DPKG_SHLIBDEPS AND FILE_COMMAND)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
