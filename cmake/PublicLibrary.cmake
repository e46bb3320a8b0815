# SPDX-License-Identifier: MIT
# The installed profile file library, included from kestrove/CMakeLists.txt: built from the
# sources that kestrove links (INI_SUBS2_SOURCES) and from safecatn, so that each form is
# enough alone, with every name but the two calls hidden.
#   libini_subs2.so.MAJOR   the shared library; its version script exports the two calls only
#   libini_subs2.a          one relocatable object of all the sources, in which every name but
#                           the two calls is made local, so that none can clash with a
#                           program's own
# kestrove and the tests keep linking the internal archives, built the usual way.
include(GNUInstallDirs)

# The version is the header's: one place says it.
file(STRINGS ${INI_SUBS2_DIR}/ini_subs2.h version_lines
     REGEX "^#define INI_SUBS2_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
foreach(line IN LISTS version_lines)
  string(REGEX MATCH "(MAJOR|MINOR|PATCH) ([0-9]+)" part "${line}")
  set(INI_SUBS2_VERSION_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
set(INI_SUBS2_VERSION
    ${INI_SUBS2_VERSION_MAJOR}.${INI_SUBS2_VERSION_MINOR}.${INI_SUBS2_VERSION_PATCH})
set(INI_SUBS2_VERSION ${INI_SUBS2_VERSION} PARENT_SCOPE)
set(INI_SUBS2_VERSION_MAJOR ${INI_SUBS2_VERSION_MAJOR} PARENT_SCOPE)

set(public_dir ${CMAKE_CURRENT_BINARY_DIR}/public)
add_library(ini_subs2_objects OBJECT ${INI_SUBS2_SOURCES} ${PROJECT_SOURCE_DIR}/system/safecatn.cpp)
target_include_directories(ini_subs2_objects PRIVATE ${INI_SUBS2_DIR} ${INI_SUBS2_INNER_DIRS}
                                                     ${PROJECT_SOURCE_DIR}/system)
# g++ gives a C++17 inline variable a unique global name, which visibility does not hide; without
# it, the variable is hidden with the rest.
target_compile_options(ini_subs2_objects PRIVATE ${PROGRAM_FLAGS} -fvisibility=hidden
                       -fvisibility-inlines-hidden $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
target_compile_definitions(ini_subs2_objects PRIVATE INI_SUBS2_BUILDING_PUBLIC)
# The static analysis reads the sources as kestrove's build compiles them (tools/lint.sh): these
# are the same sources, with g++'s flags that clang-tidy does not know.
set_target_properties(ini_subs2_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
                                                   EXPORT_COMPILE_COMMANDS OFF)

add_library(ini_subs2_shared SHARED $<TARGET_OBJECTS:ini_subs2_objects>)
set_target_properties(ini_subs2_shared PROPERTIES
  OUTPUT_NAME ini_subs2 VERSION ${INI_SUBS2_VERSION} SOVERSION ${INI_SUBS2_VERSION_MAJOR}
  LIBRARY_OUTPUT_DIRECTORY ${public_dir} LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/ini_subs2.map)
# Only the C library is needed: the C++ run-time library, which the compiler links by default,
# is left out where nothing of it is used. Both tables of the names are made, the older one for
# the checkers of the RPM family.
target_link_options(ini_subs2_shared PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/ini_subs2.map
  -Wl,--as-needed -Wl,--hash-style=both)
target_include_directories(ini_subs2_shared INTERFACE $<BUILD_INTERFACE:${public_dir}/include>)
# A project that takes this tree in with add_subdirectory links ini_subs2::ini_subs2, as one
# that finds the installed library does.
add_library(ini_subs2::ini_subs2 ALIAS ini_subs2_shared)

# The header alone in a folder of its own, so that a program built against the tree sees the
# library's interface and none of its inner headers.
configure_file(${INI_SUBS2_DIR}/ini_subs2.h ${public_dir}/include/ini_subs2.h COPYONLY)

if(NOT CMAKE_LINKER OR NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
  message(FATAL_ERROR "the static library needs ld, objcopy and strip: install binutils")
endif()
add_custom_command(
  OUTPUT ${public_dir}/libini_subs2.a
  COMMAND ${CMAKE_COMMAND} -E make_directory ${public_dir}
  COMMAND ${CMAKE_LINKER} -r -o ${public_dir}/ini_subs2.o $<TARGET_OBJECTS:ini_subs2_objects>
  # The groups by which the linker keeps one copy of an inline name go, so that a program's own
  # name of the same spelling can neither replace nor be replaced by the library's.
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden --remove-section=.group ${public_dir}/ini_subs2.o
  COMMAND ${CMAKE_COMMAND} -E rm -f ${public_dir}/libini_subs2.a
  COMMAND ${CMAKE_AR} qcD ${public_dir}/libini_subs2.a ${public_dir}/ini_subs2.o
  DEPENDS $<TARGET_OBJECTS:ini_subs2_objects>
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(ini_subs2_static ALL DEPENDS ${public_dir}/libini_subs2.a)

# The folder of the library, its pkg-config file and its CMake package under the prefix: the
# one GNUInstallDirs gives for an installation, or that of a family's packages, which cpack asks
# for in the variable INI_SUBS2_LAYOUT of its environment (cmake/Packaging.cmake): deb for
# Debian's folder of the machine's architecture, where the C library, pkg-config and CMake of
# every architecture look; rpm for the folder that the RPM family gives the machine's word size.
set(INI_SUBS2_LAYOUTS default deb rpm)
set(libdir_default ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(libdir_deb lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(libdir_deb lib)
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(libdir_rpm lib64)
else()
  set(libdir_rpm lib)
endif()
set(INI_SUBS2_LIBDIR_deb ${libdir_deb} PARENT_SCOPE)
set(INI_SUBS2_LIBDIR_rpm ${libdir_rpm} PARENT_SCOPE)
# What pkg-config and find_package read: both find the prefix from where they are installed.
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${public_dir}/ini_subs2ConfigVersion.cmake
                                 VERSION ${INI_SUBS2_VERSION} COMPATIBILITY SameMajorVersion)
foreach(layout IN LISTS INI_SUBS2_LAYOUTS)
  set(INSTALL_LIBDIR ${libdir_${layout}})
  file(RELATIVE_PATH pc_up /${INSTALL_LIBDIR}/pkgconfig /)
  file(RELATIVE_PATH cmake_up /${INSTALL_LIBDIR}/cmake/ini_subs2 /)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  string(REGEX REPLACE "/$" "" cmake_up "${cmake_up}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ini_subs2.pc.in ${public_dir}/${layout}/ini_subs2.pc
                 @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ini_subs2Config.cmake.in
                 ${public_dir}/${layout}/ini_subs2Config.cmake @ONLY)
endforeach()

# The installation: the runtime library in component library, the rest in component
# development. Each first learns its layout, which names the folders below.
foreach(component library development)
  install(CODE "set(ini_subs2_layout default)
if(\"\$ENV{INI_SUBS2_LAYOUT}\" MATCHES \"^(deb|rpm)$\")
  set(ini_subs2_layout \$ENV{INI_SUBS2_LAYOUT})
endif()
set(ini_subs2_libdir_default \"${libdir_default}\")
set(ini_subs2_libdir_deb \"${libdir_deb}\")
set(ini_subs2_libdir_rpm \"${libdir_rpm}\")
set(ini_subs2_libdir \"\${ini_subs2_libdir_\${ini_subs2_layout}}\")
set(strip \"${CMAKE_STRIP}\")
set(objcopy \"${CMAKE_OBJCOPY}\")" COMPONENT ${component})
endforeach()
set(libdir "\${ini_subs2_libdir}")
# A shared library is not run: it is installed without the execute bits, as Debian ships them;
# the RPM family wants them.
set(read_write OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS ini_subs2_shared
        LIBRARY DESTINATION ${libdir} COMPONENT library NAMELINK_SKIP PERMISSIONS ${read_write})
install(TARGETS ini_subs2_shared
        LIBRARY DESTINATION ${libdir} COMPONENT development NAMELINK_ONLY)
install(FILES ${public_dir}/libini_subs2.a DESTINATION ${libdir} COMPONENT development)
# Both are installed stripped, as Debian strips what it ships: the shared library of every
# symbol that linking it does not need, the archive of its debugging information; both of the
# compiler's notes. The identification string is data and stays. The RPM family keeps the
# archive's debugging information, for the programs linked with it.
install(CODE "set(shared \"$<TARGET_FILE_NAME:ini_subs2_shared>\")" COMPONENT library)
install(CODE [[
  set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ini_subs2_libdir}/${shared}")
  execute_process(COMMAND "${strip}" --strip-unneeded --remove-section=.comment
                          --remove-section=.note "${path}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${strip} ${path} failed: ${status}")
  endif()
  if(ini_subs2_layout STREQUAL "rpm")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
]] COMPONENT library)
install(CODE [[
  set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ini_subs2_libdir}/libini_subs2.a")
  set(debug --strip-debug)
  if(ini_subs2_layout STREQUAL "rpm")
    set(debug)
  endif()
  execute_process(COMMAND "${objcopy}" ${debug} --remove-section=.comment
                          --remove-section=.note --enable-deterministic-archives "${path}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${objcopy} ${path} failed: ${status}")
  endif()
]] COMPONENT development)
install(FILES ${INI_SUBS2_DIR}/ini_subs2.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${public_dir}/\${ini_subs2_layout}/ini_subs2.pc DESTINATION ${libdir}/pkgconfig
        COMPONENT development)
install(FILES ${public_dir}/\${ini_subs2_layout}/ini_subs2Config.cmake
              ${public_dir}/ini_subs2ConfigVersion.cmake
        DESTINATION ${libdir}/cmake/ini_subs2 COMPONENT development)
