# SPDX-License-Identifier: MIT
# Installation of the programs and their manual pages, and the Debian package.
#
#   cmake --install BUILD --prefix DIR   puts the programs into DIR/bin and the pages into
#                                        DIR/share/man/man1 and DIR/share/man/man5
#   cd BUILD && cpack -G DEB             makes kestrove-glimmet_VERSION_ARCH.deb
include(GNUInstallDirs)

install(TARGETS kestrove glimmet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
add_subdirectory(doc)

set(CPACK_PACKAGE_NAME kestrove-glimmet)
set(CPACK_PACKAGE_VENDOR "kestrove and glimmet maintainers")
set(PACKAGE_MAINTAINER
    "kestrove and glimmet maintainers <maintainers@users.noreply.c-seed-ee596b2f.example>"
    CACHE STRING "The Maintainer field of the Debian package: a name and an address")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
# The programs are stripped in the package; the build tree keeps its debugging symbols.
set(CPACK_STRIP_FILES ON)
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
