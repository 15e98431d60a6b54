# Release archives and the Debian package. The Windows program is built beside this Linux one, in
# windows/ of this build directory, with the cross toolchain; the tests of
# this build run its tests too, so both programs packed are tested ones.
include(ExternalProject)
# Checked now, not when the build reaches the Windows program.
include(cmake/windows-prerequisites.cmake)
if(BUILD_TESTING)
  mw_require_windows_tools(TRUE)
else()
  mw_require_windows_tools(FALSE)
endif()

set(mw_windows_dir ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(mw_inst3_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${mw_windows_dir}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=${BUILD_TESTING}
    -DMW_WARNINGS_AS_ERRORS=ON
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${mw_windows_dir}/mw_inst3.exe)

if(BUILD_TESTING)
  add_test(NAME windows
    COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${mw_windows_dir}
            --output-on-failure --no-tests=error --parallel 8 --timeout 20)
  set_tests_properties(windows PROPERTIES TIMEOUT 600)
endif()

# The time stamp of every file in the archives: the commit's time.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(CPACK_MW_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE CPACK_MW_SOURCE_DATE_EPOCH
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE mw_git_result)
  if(NOT mw_git_result EQUAL 0)
    message(FATAL_ERROR "No commit to date the archives: set SOURCE_DATE_EPOCH")
  endif()
endif()

# Each archive holds one program with the README and its docs, the licence
# and the changelog, in a directory named as the archive; the Linux one also holds
# the manual page and the Ansible role.
foreach(platform linux windows)
  set(mw_name_${platform} ${PROJECT_NAME}-${PROJECT_VERSION}-${platform}-x86_64)
  string(TOUPPER ${platform} mw_component)
  set(CPACK_ARCHIVE_${mw_component}_FILE_NAME ${mw_name_${platform}})
  install(FILES README.md LICENSE CHANGELOG.md
          DESTINATION ${mw_name_${platform}}
          COMPONENT ${platform} EXCLUDE_FROM_ALL)
  # The pages that the README links to.
  install(DIRECTORY docs/ DESTINATION ${mw_name_${platform}}/docs
          COMPONENT ${platform} EXCLUDE_FROM_ALL
          FILES_MATCHING PATTERN "*.md")
endforeach()
install(TARGETS mw_inst3 RUNTIME DESTINATION ${mw_name_linux}
        COMPONENT linux EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_BINARY_DIR}/mw_inst3.1 DESTINATION ${mw_name_linux}
        COMPONENT linux EXCLUDE_FROM_ALL)
install(FILES contrib/ansible/mw_inst3.yml
        DESTINATION ${mw_name_linux}/ansible COMPONENT linux EXCLUDE_FROM_ALL)
install(DIRECTORY contrib/ansible/roles
        DESTINATION ${mw_name_linux}/ansible COMPONENT linux EXCLUDE_FROM_ALL)
install(PROGRAMS ${mw_windows_dir}/mw_inst3.exe DESTINATION ${mw_name_windows}
        COMPONENT windows EXCLUDE_FROM_ALL)

include(cmake/package-deb.cmake)

set(CPACK_GENERATOR TGZ ZIP DEB)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-generator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-normalize.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-checksums.cmake)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CPACK_MW_PYTHON ${Python3_EXECUTABLE})
set(CPACK_MW_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_MW_ARCHIVES
    ${CPACK_ARCHIVE_LINUX_FILE_NAME}.tar.gz
    ${CPACK_ARCHIVE_WINDOWS_FILE_NAME}.zip
    ${CPACK_MW_DEB})
include(CPack)
