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
