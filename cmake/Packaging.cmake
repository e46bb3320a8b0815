# SPDX-License-Identifier: MIT
# Installation of the programs and their manual pages, and the Debian and RPM packages.
#
#   cmake --install BUILD --prefix DIR   puts the programs into DIR/bin, the pages into
#                                        DIR/share/man/man1 and DIR/share/man/man5, and the
#                                        copyright and changelog into DIR/share/doc/kestrove-glimmet
#   cd BUILD && cpack -G DEB             makes kestrove-glimmet_VERSION_ARCH.deb
#   cd BUILD && cpack -G RPM             makes kestrove-glimmet-VERSION-1.ARCH.rpm
# Each package holds exactly what the installation installs. The same sources give the same
# bytes, whatever the build folder, the time, the time zone, the locale or the umask: every file
# in a package carries the time in SOURCE_DATE_EPOCH (seconds since 1970), the time of the last
# commit in doc/check-package.sh and in the README's commands, or else the release's time below.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME kestrove-glimmet)
set(CPACK_PACKAGE_VENDOR "kestrove and glimmet authors")
set(PACKAGE_MAINTAINER "kestrove and glimmet authors <kestrove-glimmet@kestrove-glimmet.example>"
    CACHE STRING "The Maintainer field of the Debian package: a name and an address")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
# The package is made here, from the project's own files, so it is a native package: its
# version is the project's, without a Debian revision, and its changelog is the project's.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# When this version was released, in seconds since 1970 UTC: it changes with every release. It
# dates the changelogs' entries, and the packages' files where SOURCE_DATE_EPOCH is not set.
set(PACKAGE_RELEASE_TIME 1797422400)
# release_date(VAR FORMAT): VAR is set to the release's time in string(TIMESTAMP)'s FORMAT, UTC.
function(release_date var format)
  # string(TIMESTAMP) gives the time in SOURCE_DATE_EPOCH where it is set.
  set(caller_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${PACKAGE_RELEASE_TIME})
  string(TIMESTAMP date "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${caller_epoch}")
  set(${var} "${date}" PARENT_SCOPE)
endfunction()
set(PACKAGE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})

install(TARGETS kestrove glimmet profile-entry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The installed programs are stripped of their symbols and of the compiler's notes (.comment,
# .note), as Debian strips the programs it ships; the build tree keeps its debugging symbols.
# The identification strings are data and stay.
install(CODE "set(strip \"${CMAKE_STRIP}\")\nset(bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(NOT strip)
    message(FATAL_ERROR "no strip was found when the build was configured: install binutils")
  endif()
  foreach(program "$<TARGET_FILE_NAME:kestrove>" "$<TARGET_FILE_NAME:glimmet>"
                  "$<TARGET_FILE_NAME:profile-entry>")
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

# The RPM package: the same files with the same metadata, in the forms rpm and rpmlint want.
# rpmlint is configured in doc/rpmlint.toml.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
set(CPACK_PACKAGE_RELOCATABLE OFF)
# An RPM summary starts with a capital letter; a Debian synopsis need not.
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 first)
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 rest)
string(TOUPPER "${first}" first)
set(CPACK_RPM_PACKAGE_SUMMARY "${first}${rest}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/doc/changelog.rpm)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RPM_USER_FILELIST "%doc /usr/${PACKAGE_DOCDIR}/changelog.gz"
                            "%license /usr/${PACKAGE_DOCDIR}/copyright")
# The folders of the pages belong to the system, not to this package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/${CMAKE_INSTALL_MANDIR}
    /usr/${CMAKE_INSTALL_MANDIR}/man1 /usr/${CMAKE_INSTALL_MANDIR}/man5)
# xz on one thread: a payload compressed on several threads can depend on their number.
set(CPACK_RPM_COMPRESSION_TYPE xz)
# The package's header and files carry SOURCE_DATE_EPOCH as their time and a fixed build host.
# rpm's own steps after the installation (stripping, compressing, links by build id under
# /usr/lib/.build-id) are left out: the installation has stripped and compressed already, and
# the files are those of the Debian package.
string(CONCAT CPACK_RPM_SPEC_MORE_DEFINE
  "%define packager ${PACKAGE_MAINTAINER}\n"
  "%define _buildhost reproducible\n"
  "%define use_source_date_epoch_as_buildtime 1\n"
  "%define clamp_mtime_to_source_date_epoch 1\n"
  "%define _build_id_links none\n"
  "%define __os_install_post %{nil}")

# Modes that the umask would set: the folders' before cpack packs them, and those of the Debian
# package's outer archive after.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/StagedFolderModes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebMemberModes.cmake)

# Read by cpack before it makes each package: where SOURCE_DATE_EPOCH is not set, the files get
# the release's time.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT [[
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} @PACKAGE_RELEASE_TIME@)
endif()
]] @ONLY)

include(CPack)
