# SPDX-License-Identifier: MIT
# Run by cpack when it has installed the files into its staging folder, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). The installation creates the folders with the modes that the umask
# leaves; in the packages every folder gets 0755, whatever the umask. The files have their modes
# from the installation already: 0755 for the programs, 0644 for the others.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
# Every entry gets the time in SOURCE_DATE_EPOCH, which cpack sets (cmake/Packaging.cmake): a
# file installed as the sources hold it, the library's header, would otherwise carry the time of
# its checkout, which the RPM package keeps where it lies before that time.
find_program(TOUCH touch)
if(NOT TOUCH)
  message(FATAL_ERROR "touch was not found: install coreutils")
endif()
if(entries)
  execute_process(COMMAND "${TOUCH}" --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} ${entries}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "touch of the staged files failed: ${status}")
  endif()
endif()
