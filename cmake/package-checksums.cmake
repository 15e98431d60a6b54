# Run by cpack after each package: takes the clock's times and the
# builder's user out of an archive, then lists the archives and the Debian
# package in SHA256SUMS beside them, for `sha256sum -c`. One not made yet in
# this run is hashed where it lies, if it is there. The Debian package
# comes out of cpack with root as its owner and the commit's time.
set(mw_archives ${CPACK_PACKAGE_FILES})
list(FILTER mw_archives INCLUDE REGEX "\\.(tar\\.gz|zip)$")
if(mw_archives)
  execute_process(
    COMMAND "${CPACK_MW_PYTHON}" "${CPACK_MW_SOURCE_DIR}/cmake/fix-archive-headers.py"
            ${mw_archives}
    COMMAND_ERROR_IS_FATAL ANY)
endif()

set(mw_sums "")
foreach(name IN LISTS CPACK_MW_ARCHIVES)
  set(path "${CPACK_PACKAGE_DIRECTORY}/${name}")
  foreach(made IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(made_name "${made}" NAME)
    if(made_name STREQUAL name)
      set(path "${made}")
    endif()
  endforeach()
  if(EXISTS "${path}")
    file(SHA256 "${path}" hash)
    string(APPEND mw_sums "${hash}  ${name}\n")
  endif()
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${mw_sums}")
