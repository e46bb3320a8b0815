# SPDX-License-Identifier: MIT
# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS). cpack gives each member
# of a .deb's outer archive the permissions that the umask left on its temporary file. dpkg reads
# none of them, but they are bytes of the package: strip-nondeterminism, Debian's tool for such
# normalising, sets them to 0644, and the members' times to SOURCE_DATE_EPOCH, which they carry
# already. When that cannot be done, the packages of this run are removed before cpack fails, so
# that no package is left that looks made.
function(fail_packages)
  file(REMOVE ${CPACK_PACKAGE_FILES})
  string(CONCAT text ${ARGN})
  message(FATAL_ERROR "${text}; no package was left")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  find_program(STRIP_NONDETERMINISM strip-nondeterminism)
  if(NOT STRIP_NONDETERMINISM)
    fail_packages("strip-nondeterminism was not found: install it "
                  "(tools/install-deps.sh package)")
  endif()
  execute_process(COMMAND "${STRIP_NONDETERMINISM}" --normalizers +ar --type ar
                          --timestamp "$ENV{SOURCE_DATE_EPOCH}" "${package}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    fail_packages("strip-nondeterminism ${package} failed: ${status}")
  endif()
endforeach()
