# Cross build for 64-bit Windows with the MinGW-w64 compilers (POSIX thread
# model). Programs built here run under Wine, through wine-run beside this
# file, in a Wine prefix kept inside the build directory.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The compilers, and Wine with GoogleTest for the tests, or the package
# that brings each; the checks of the compilers in scratch projects need
# no second look.
if(NOT CMAKE_IN_TRY_COMPILE)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-prerequisites.cmake)
  if(NOT DEFINED BUILD_TESTING OR BUILD_TESTING)
    mw_require_windows_tools(TRUE)
  else()
    mw_require_windows_tools(FALSE)
  endif()
endif()

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# Build tools such as Python come from the host; libraries and headers only
# from the target's root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine-prefix)

# Making a prefix takes a while, longer than test discovery may wait, so it
# is made when the build is configured. Compiler checks read this file in
# scratch projects of their own and run nothing; they are left out.
if(NOT CMAKE_IN_TRY_COMPILE)
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR}
                  RESULT_VARIABLE mw_wine_prefix_result)
  if(NOT mw_wine_prefix_result EQUAL 0)
    message(FATAL_ERROR "The Wine prefix for running tests could not be made")
  endif()
endif()
