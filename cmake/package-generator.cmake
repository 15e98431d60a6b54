# Read by cpack for each generator: the Linux program goes in the tar
# archive and the Debian package, the Windows one in the zip.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL linux)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL windows)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL deb)
endif()

# The Debian package's own headers get the time of its files, the commit's.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_MW_SOURCE_DATE_EPOCH})
