# SPDX-License-Identifier: MIT
# Installation of the programs, the library and their manual pages, and the Debian and RPM
# packages, one for each part of the installation (component):
#   programs      the programs, their pages        kestrove-glimmet       kestrove-glimmet
#   library       the shared library               libini-subs2-1         ini_subs2
#   development   the header, the .so link, the    libini-subs2-dev       ini_subs2-devel
#                 archive, the pkg-config and CMake files, the library's page
# (Debian's names, then RPM's). Each package also carries the copyright and the changelog.
#   cmake --install BUILD --prefix DIR   installs all of it under DIR (bin, lib, include, share)
#   cd BUILD && cpack -G DEB             makes the three NAME_VERSION_ARCH.deb
#   cd BUILD && cpack -G RPM             makes the three NAME-VERSION-1.ARCH.rpm
# The packages together hold exactly what the installation installs. The same sources give the
# same bytes, whatever the build folder, the time, the time zone, the locale or the umask: every
# file in a package carries the time in SOURCE_DATE_EPOCH (seconds since 1970), the time of the
# last commit in doc/check-package.sh and in the README's commands, or else the release's time
# below. kestrove is linked with the library's internal archive, as it always was: its package
# stands alone, and its speed is that of the static link.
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

# The components, and each one's packages and folder of documents.
set(PACKAGE_COMPONENTS programs library development)
set(DEB_NAME_programs kestrove-glimmet)
set(DEB_NAME_library libini-subs2-${INI_SUBS2_VERSION_MAJOR})
set(DEB_NAME_development libini-subs2-dev)
set(RPM_NAME_programs kestrove-glimmet)
set(RPM_NAME_library ini_subs2)
set(RPM_NAME_development ini_subs2-devel)
foreach(component IN LISTS PACKAGE_COMPONENTS)
  set(PACKAGE_DOCDIR_${component} ${CMAKE_INSTALL_DATAROOTDIR}/doc/${DEB_NAME_${component}})
endforeach()
set(PACKAGE_DOCDIR ${PACKAGE_DOCDIR_programs})

# The programs of the programs package.
set(PACKAGE_PROGRAMS kestrove glimmet profile-entry)
install(TARGETS ${PACKAGE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT programs)
# The installed programs are stripped of their symbols and of the compiler's notes (.comment,
# .note), as Debian strips the programs it ships; the build tree keeps its debugging symbols.
# The identification strings are data and stay.
set(program_files)
foreach(program IN LISTS PACKAGE_PROGRAMS)
  list(APPEND program_files "$<TARGET_FILE_NAME:${program}>")
endforeach()
install(CODE "set(strip \"${CMAKE_STRIP}\")\nset(bindir \"${CMAKE_INSTALL_BINDIR}\")
set(installed_programs \"${program_files}\")" COMPONENT programs)
install(CODE [[
  if(NOT strip)
    message(FATAL_ERROR "no strip was found when the build was configured: install binutils")
  endif()
  foreach(program IN LISTS installed_programs)
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${bindir}/${program}")
    execute_process(COMMAND "${strip}" --remove-section=.comment --remove-section=.note "${path}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${strip} ${path} failed: ${status}")
    endif()
  endforeach()
]] COMPONENT programs)
add_subdirectory(doc)

# Each package's synopsis and long description, the lines kept short as Debian's control files
# want them. CPACK_PACKAGE_DESCRIPTION_SUMMARY is left unset: CPack would put it above every
# package's description.
set(SUMMARY_programs "carry and edit settings of profile files, list identification strings")
string(CONCAT DESCRIPTION_programs
  "kestrove carries four settings (MS1Freq, MS2Freq, MS1QuadPol, MS2QuadPol)\n"
  "from an old parameter file into a new one. It rewrites the new file\n"
  "atomically and durably, and appends a dated revision section for every\n"
  "setting it changes.\n"
  "glimmet scans any file for a target string, by default the identification\n"
  "marker @(#), and prints the printable text that follows each occurrence;\n"
  "run over a program, it lists the identification strings the program\n"
  "carries.\n"
  "profile-entry reads, sets or removes one entry of a profile file, or lists\n"
  "its sections and entries, for scripts: the data on standard output, every\n"
  "other line on standard error, each outcome with an exit status of its own.")
set(library_text
  "ini_subs2 looks up and updates entries of profile files, text files of\n"
  "sections whose entry lines hold a name and a value. An update rewrites\n"
  "the whole file and replaces it atomically and durably, taking turns with\n"
  "other processes and with other machines that share the folder.\n")
set(SUMMARY_library "profile file library: lookup and safe update of settings")
string(CONCAT DESCRIPTION_library ${library_text} "This package holds the shared library.")
set(SUMMARY_development "profile file library: development files")
string(CONCAT DESCRIPTION_development ${library_text}
  "This package holds what programs that use the library are built with: the\n"
  "header, the static library, the files for pkg-config and CMake, and the\n"
  "manual page.")

set(CPACK_COMPONENTS_ALL ${PACKAGE_COMPONENTS})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(version_release ${CPACK_PACKAGE_VERSION})

set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
foreach(component IN LISTS PACKAGE_COMPONENTS)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${DEB_NAME_${component}})
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${SUMMARY_${component}}\n${DESCRIPTION_${component}}")
endforeach()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${DEB_NAME_library} (= ${version_release})")
# The Depends lines of the programs and of the library: worked out from the libraries they link
# where the Debian tool for it (and file, which CPack runs to find them) is installed, else the
# C and C++ run-time libraries, which cover any build. The library's comes from the same tool at
# packaging time (CPackProjectConfig.cmake below), as CPack's own would also write maintainer
# scripts that call ldconfig, which the C library's trigger does in Debian; the package declares
# that trigger and the names it gives (symbols).
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(FILE_COMMAND file)
if(DPKG_SHLIBDEPS AND FILE_COMMAND)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS libc6)
set(deb_control ${PROJECT_BINARY_DIR}/debian-library)
file(CONFIGURE OUTPUT ${deb_control}/symbols CONTENT
"libini_subs2.so.${INI_SUBS2_VERSION_MAJOR} ${DEB_NAME_library} #MINVER#
* Build-Depends-Package: ${DEB_NAME_development}
 GetPrivateProfileString@INI_SUBS2_1 1.0.0
 WritePrivateProfileString@INI_SUBS2_1 1.0.0
 INI_SUBS2_1@INI_SUBS2_1 1.0.0
")
file(CONFIGURE OUTPUT ${deb_control}/shlibs CONTENT
"libini_subs2 ${INI_SUBS2_VERSION_MAJOR} ${DEB_NAME_library} (>= ${version_release})
")
file(CONFIGURE OUTPUT ${deb_control}/triggers CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${deb_control}/shlibs ${deb_control}/symbols
    ${deb_control}/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The RPM packages: the same files with the same metadata, in the forms rpm and rpmlint want.
# rpmlint is configured in doc/rpmlint.toml.
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PROGRAMS_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_LIBRARY_PACKAGE_GROUP "System Environment/Libraries")
set(CPACK_RPM_DEVELOPMENT_PACKAGE_GROUP "Development/Libraries")
foreach(component IN LISTS PACKAGE_COMPONENTS)
  string(TOUPPER ${component} upper)
  set(CPACK_RPM_${upper}_PACKAGE_NAME ${RPM_NAME_${component}})
  set(CPACK_RPM_${upper}_FILE_NAME RPM-DEFAULT)
  # An RPM summary starts with a capital letter; a Debian synopsis need not.
  string(SUBSTRING "${SUMMARY_${component}}" 0 1 first)
  string(SUBSTRING "${SUMMARY_${component}}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(CPACK_RPM_${upper}_PACKAGE_SUMMARY "${first}${rest}")
  set(CPACK_RPM_${upper}_PACKAGE_DESCRIPTION "${DESCRIPTION_${component}}")
  set(CPACK_RPM_${upper}_USER_FILELIST "%doc /usr/${PACKAGE_DOCDIR_${component}}/changelog.gz"
                                       "%license /usr/${PACKAGE_DOCDIR_${component}}/copyright")
endforeach()
set(CPACK_RPM_DEVELOPMENT_PACKAGE_REQUIRES "${RPM_NAME_library} = ${version_release}")
# The dynamic linker's cache learns of the library as it comes and goes.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/rpm-library/ldconfig CONTENT "/sbin/ldconfig\n")
set(CPACK_RPM_LIBRARY_POST_INSTALL_SCRIPT_FILE ${PROJECT_BINARY_DIR}/rpm-library/ldconfig)
set(CPACK_RPM_LIBRARY_POST_UNINSTALL_SCRIPT_FILE ${PROJECT_BINARY_DIR}/rpm-library/ldconfig)
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/doc/changelog.rpm)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The folders of the pages, of pkg-config's files and of CMake's packages belong to the system,
# not to these packages.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/${CMAKE_INSTALL_MANDIR}
    /usr/${CMAKE_INSTALL_MANDIR}/man1 /usr/${CMAKE_INSTALL_MANDIR}/man3
    /usr/${CMAKE_INSTALL_MANDIR}/man5 /usr/${INI_SUBS2_LIBDIR_rpm}
    /usr/${INI_SUBS2_LIBDIR_rpm}/pkgconfig /usr/${INI_SUBS2_LIBDIR_rpm}/cmake)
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
# The library package's Depends line is worked out there too, by dpkg-shlibdeps over the built
# library, where the tool is installed.
set(shared_library $<TARGET_FILE:ini_subs2_shared>)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}.in CONTENT [[
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} @PACKAGE_RELEASE_TIME@)
endif()
# The library's folders are those of the family (cmake/PublicLibrary.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(ENV{INI_SUBS2_LAYOUT} deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(ENV{INI_SUBS2_LAYOUT} rpm)
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND EXISTS "@DPKG_SHLIBDEPS@")
  set(work "@PROJECT_BINARY_DIR@/debian-shlibdeps")
  file(REMOVE_RECURSE "${work}")
  file(WRITE "${work}/debian/control" "")
  execute_process(COMMAND "@DPKG_SHLIBDEPS@" -O "@shared_library@" WORKING_DIRECTORY "${work}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE substvars ERROR_VARIABLE errors)
  file(REMOVE_RECURSE "${work}")
  if(NOT status EQUAL 0 OR NOT substvars MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps over @shared_library@ failed: ${errors}")
  endif()
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
]] @ONLY)
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} INPUT ${CPACK_PROJECT_CONFIG_FILE}.in)

include(CPack)
