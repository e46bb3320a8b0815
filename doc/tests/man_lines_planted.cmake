# SPDX-License-Identifier: MIT
# Checks that man_lines.cmake fails on a line that its page does not give: a copy of the update's
# table of texts passes against the page, and fails once an error and a reason are planted in
# its tables, naming both.
#   cmake -P man_lines_planted.cmake TOP PAGE SCRATCH    (SCRATCH: a folder of this test's own)
math(EXPR last "${CMAKE_ARGC} - 1")
if(NOT last EQUAL 5)
  message(FATAL_ERROR "usage: cmake -P man_lines_planted.cmake TOP PAGE SCRATCH")
endif()
set(top "${CMAKE_ARGV3}")
get_filename_component(page "${CMAKE_ARGV4}" ABSOLUTE)
set(scratch "${CMAKE_ARGV5}")
set(source kestrove/ini_subs2/update/update_lines.cpp)

file(REMOVE_RECURSE "${scratch}")
file(READ "${top}/${source}" code)

# Runs the check of page against the copy code of the source; sets status and out.
function(check code)
  file(WRITE "${scratch}/${source}" "${code}")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_LIST_DIR}/man_lines.cmake
                          "${scratch}" "${page}=${source}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

check("${code}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the copy of ${source} fails before anything is planted:\n${out}")
endif()

string(REGEX REPLACE "(kFailedTo\\[\\][ \t\n]*=[ \t\n]*{)" "\\1\"cannot plant file\", "
       planted "${code}")
string(REGEX REPLACE "(kReasons\\[\\][ \t\n]*=[ \t\n]*{)" "\\1\"the plant took root\", "
       planted "${planted}")
if(planted STREQUAL code OR NOT planted MATCHES "cannot plant file" OR
   NOT planted MATCHES "the plant took root")
  message(FATAL_ERROR "found no tables kFailedTo and kReasons in ${source} to plant lines in")
endif()
check("${planted}")
string(REGEX REPLACE "[ \t\r\n]+" " " folded "${out}")
if(status EQUAL 0 OR NOT folded MATCHES "'WPPS: ERROR: cannot plant file ='" OR
   NOT folded MATCHES "'the plant took root'")
  message(FATAL_ERROR "the planted lines passed, or were not named:\n${out}")
endif()
message(STATUS "the lines planted in ${source} fail, and the copy without them passes")
