# SPDX-License-Identifier: MIT
# Checks manual pages with mandoc's linter at every level, style included: any message fails.
#   cmake -P man_lint.cmake PAGE...      (run in the pages' directory, so that the pages'
#                                         references to one another are found)
# A reference to a page of the system is looked up in the system's manual; without mandoc's
# own index mandoc finds the page on disk and says so with "outdated mandoc.db lacks NAME(N)
# entry". That note means the reference was found, so it is let through. So is the style note
# on a footer that names its software ("operating system explicitly specified"), which a page
# of a BSD base system should leave out but a page of any other software should give; the
# test doc.man_os checks what the footers say.
find_program(MANDOC mandoc)
if(NOT MANDOC)
  message(FATAL_ERROR "mandoc not found: install it (Debian: mandoc) to check the manual pages")
endif()
set(pages)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 3 ${last})
  list(APPEND pages "${CMAKE_ARGV${i}}")
endforeach()
if(NOT pages)
  message(FATAL_ERROR "usage: cmake -P man_lint.cmake PAGE...")
endif()
execute_process(COMMAND ${MANDOC} -T lint ${pages}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "mandoc: outdated mandoc\\.db lacks [^ ]+\\([0-9a-z]+\\) entry, run [^\n]*\n"
       "" err "${err}")
string(REGEX REPLACE
       "mandoc: [^:\n]+:[0-9:]+ STYLE: operating system explicitly specified: [^\n]*\n" ""
       out "${out}")
# Status 1 says that style notes were given; any that matter are still in out.
if(status GREATER 1 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "mandoc -T lint ${pages} ended with status ${status}:\n${out}${err}")
endif()
message(STATUS "mandoc -T lint: no messages for ${pages}")
