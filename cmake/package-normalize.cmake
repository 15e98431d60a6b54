# Run by cpack on the files it is about to pack: every file and directory
# gets the commit's time and a fixed mode, so that the archives of one
# commit are the same bytes whenever and wherever they are made.
file(GLOB_RECURSE mw_staged LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS mw_staged)
  if(IS_DIRECTORY "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
execute_process(
  COMMAND touch -h -d "@${CPACK_MW_SOURCE_DATE_EPOCH}" ${mw_staged}
  COMMAND_ERROR_IS_FATAL ANY)
