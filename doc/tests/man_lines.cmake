# SPDX-License-Identifier: MIT
# Checks that each manual page gives every line that its program can print: every text of the
# page's sources must appear in the page as mandoc renders it.
#   cmake -P man_lines.cmake TOP PAGE=GLOB[,GLOB...]...     (run in the pages' directory)
# TOP is the top of the source tree; each GLOB, relative to TOP, names sources whose lines PAGE
# gives (doc/CMakeLists.txt holds the pairs).
#
# What counts as a text of a source: each string literal, adjacent ones joined, that holds a blank
# and a letter, outside comments, preprocessor lines and static_assert; a name alone (a path, an
# entry, a tag) holds no blank. A format is cut at its conversions (%s, %d, %08x...), and each of
# its constant parts that holds a letter must appear on its own, so that a page may show a
# placeholder in place of each conversion. The parts are compared with every run of white space
# folded to one blank, on the page rendered as plain text, so that the roff's escapes, fonts and
# line breaks do not matter. Lines are composed where the code composes them:
# - a format that begins with "%s" and whose first argument is a text constant of the sources
#   (pgm_id, fID, kUpdateTag...) begins with that constant's text;
# - perror("WORD") prints "WORD: " and the reason;
# - the update prints "TAG: LEVEL: WHAT = NAME" through update_line (update_lines.cpp): each text
#   of its table kFailedTo is a WHAT of the level ERROR, and each call update_line("LEVEL",
#   "WHAT", ...) gives its own; TAG is kUpdateTag. Where that file's form changes, this check
#   fails until it is taught the new one.
cmake_minimum_required(VERSION 3.25)

find_program(MANDOC mandoc)
if(NOT MANDOC)
  message(FATAL_ERROR "mandoc not found: install it (Debian: mandoc) to check the manual pages")
endif()
math(EXPR last "${CMAKE_ARGC} - 1")
if(last LESS 4)
  message(FATAL_ERROR "usage: cmake -P man_lines.cmake TOP PAGE=GLOB[,GLOB...]...")
endif()
set(top "${CMAKE_ARGV3}")

# CMake's lists are split at ";" outside brackets, so the texts carry these three characters
# under stand-ins of their own, on both sides of the comparison, from their reading on.
string(ASCII 1 SEMI)
string(ASCII 2 LB)
string(ASCII 3 RB)
string(ASCII 4 CUT)
string(ASCII 5 TOKEN)
string(ASCII 8 BS)
function(stand_in out text)
  string(REPLACE ";" "${SEMI}" text "${text}")
  string(REPLACE "[" "${LB}" text "${text}")
  string(REPLACE "]" "${RB}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
function(shown out text)
  string(REPLACE "${SEMI}" ";" text "${text}")
  string(REPLACE "${LB}" "[" text "${text}")
  string(REPLACE "${RB}" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
function(fold out text)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(literal "\"([^\"\\\\]|\\\\.)*\"")
set(ident "[A-Za-z_][A-Za-z_0-9]*")
set(conversion "%[-+ #0]*[0-9*]*(\\.[0-9*]+)?(hh|h|ll|l|z|j|t|L)?[diouxXeEfFgGcsp%]")

# The code of a source without its comments, character literals, preprocessor lines and
# static_assert, the literals of each expression joined, with the stand-ins.
function(read_code out path)
  file(READ "${path}" code)
  # Each string, character literal and comment marked, leftmost first: a quote in a comment, or
  # "//" in a string, belongs to what holds it. Then the comments and characters go.
  string(REGEX REPLACE "(${literal}|'([^'\\\\]|\\\\.)*'|//[^\n]*|/\\*([^*]|\\*+[^*/])*\\*+/)"
         "${TOKEN}\\1${TOKEN}" code "${code}")
  string(REGEX REPLACE "${TOKEN}(//|/\\*|')[^${TOKEN}]*${TOKEN}" "" code "${code}")
  string(REPLACE "${TOKEN}" "" code "${code}")
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" code "${code}")
  string(REGEX REPLACE "static_assert\\(([^\";]|${literal})*\\)" "" code "${code}")
  string(REGEX REPLACE "\"[ \t\n]*\"" "" code "${code}")
  stand_in(code "${code}")
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

# The text of a literal as the program prints it, without its quotes.
function(unquote out lit)
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" lit "${lit}")
  string(REGEX REPLACE "\\\\[rnt]" " " lit "${lit}")
  string(REGEX REPLACE "\\\\(.)" "\\1" lit "${lit}")
  set(${out} "${lit}" PARENT_SCOPE)
endfunction()

set(failed "")
set(checked 0)
foreach(i RANGE 4 ${last})
  if(NOT CMAKE_ARGV${i} MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "not PAGE=GLOB[,GLOB...]: '${CMAKE_ARGV${i}}'")
  endif()
  set(page "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" globs "${CMAKE_MATCH_2}")
  set(sources "")
  foreach(glob IN LISTS globs)
    file(GLOB found RELATIVE "${top}" "${top}/${glob}")
    if(NOT found)
      message(FATAL_ERROR "${page}: no source matches ${glob}")
    endif()
    list(APPEND sources ${found})
  endforeach()
  list(SORT sources)
  set(checked_here 0)

  # The page as a reader sees it: plain text without the overstrikes of bold and underline, one
  # line wide enough that nothing wraps, with white space folded.
  execute_process(COMMAND ${MANDOC} -T ascii -O width=1000 ${page} RESULT_VARIABLE status
                  OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "mandoc -T ascii ${page} ended with status ${status}:\n${err}")
  endif()
  string(REGEX REPLACE ".${BS}" "" text "${text}")
  stand_in(text "${text}")
  fold(text "${text}")

  # The text constants of all the page's sources, by which a format's first %s is known.
  set(names "")
  foreach(source IN LISTS sources)
    read_code(code "${top}/${source}")
    string(REGEX MATCHALL "(${ident})${LB}${RB}[ \t\n]*=[ \t\n]*\"[^\"\\\\%]*\"" defs "${code}")
    foreach(def IN LISTS defs)
      string(REGEX MATCH "^(${ident})${LB}${RB}[ \t\n]*=[ \t\n]*\"(.*)\"$" _ "${def}")
      list(APPEND names "${CMAKE_MATCH_1}")
      set(value_of_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endforeach()
  endforeach()

  foreach(source IN LISTS sources)
    read_code(code "${top}/${source}")
    foreach(name IN LISTS names)
      string(REGEX REPLACE "\"%s(([^\"\\\\]|\\\\.)*\"[ \t\n]*,[ \t\n]*${name}[^A-Za-z_0-9])"
             "\"${value_of_${name}}\\1" code "${code}")
    endforeach()
    string(REGEX REPLACE "perror\\(\"([^\"\\\\]*)\"" "perror(\"\\1: \"" code "${code}")
    if(code MATCHES "update_line\\(")
      if(NOT DEFINED value_of_kUpdateTag OR
         NOT code MATCHES "kFailedTo${LB}${RB}[ \t\n]*=[ \t\n]*{([^}]*)}")
        message(FATAL_ERROR "${source}: no tag kUpdateTag or table kFailedTo for update_line; "
                            "teach man_lines.cmake how the update's lines are made now")
      endif()
      set(tag "${value_of_kUpdateTag}")
      string(REGEX MATCHALL "${literal}" whats "${CMAKE_MATCH_1}")
      foreach(what IN LISTS whats)
        string(REGEX REPLACE "^\"(.*)\"$" "\\1" what "${what}")
        string(APPEND code "\n\"${tag}: ERROR: ${what} =\"")
      endforeach()
      string(REGEX REPLACE "update_line\\(\"([A-Z]+)\",[ \t\n]*\"(([^\"\\\\]|\\\\.)*)\""
             "update_line(\"\\1\", \"${tag}: \\1: \\2 =\"" code "${code}")
    endif()

    string(REGEX MATCHALL "${literal}" lits "${code}")
    foreach(lit IN LISTS lits)
      unquote(lit "${lit}")
      if(NOT lit MATCHES " " OR NOT lit MATCHES "[A-Za-z]")
        continue()
      endif()
      string(REGEX REPLACE "${conversion}" "${CUT}" parts "${lit}")
      string(REPLACE "${CUT}" ";" parts "${parts}")
      foreach(part IN LISTS parts)
        fold(part "${part}")
        if(NOT part MATCHES "[A-Za-z]")
          continue()
        endif()
        math(EXPR checked_here "${checked_here} + 1")
        string(FIND "${text}" "${part}" at)
        if(at EQUAL -1)
          shown(part_shown "${part}")
          fold(lit_shown "${lit}")
          shown(lit_shown "${lit_shown}")
          string(APPEND failed "\n  ${page}: '${part_shown}' (${source}: \"${lit_shown}\")")
        endif()
      endforeach()
    endforeach()
  endforeach()
  # A reading of the sources that finds nothing would pass any page.
  if(checked_here EQUAL 0)
    message(FATAL_ERROR "${page}: its sources give no texts to look for")
  endif()
  math(EXPR checked "${checked} + ${checked_here}")
endforeach()

if(failed)
  message(FATAL_ERROR "lines that their page does not give; add each to the page's list of "
                      "lines, with when it comes:${failed}")
endif()
message(STATUS "every page gives the ${checked} texts of its sources")
