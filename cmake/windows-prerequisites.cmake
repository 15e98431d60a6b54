# What the Windows cross build needs from the host, checked when it is
# configured, so that a machine without it stops at once with the Debian
# package to install: the MinGW-w64 compilers and windres, and, for the
# tests, Wine and the GoogleTest sources. Read by the toolchain file and by
# the package build, which makes the Windows program in a build of its own.
function(mw_require_windows_tools with_tests)
  set(missing "")
  set(packages "")
  foreach(program x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix
                  x86_64-w64-mingw32-windres)
    # Where the toolchain file's bare names are looked for: on PATH.
    find_program(mw_found_${program} ${program} NO_CMAKE_SYSTEM_PATH)
    if(NOT mw_found_${program})
      list(APPEND missing ${program})
      list(APPEND packages g++-mingw-w64-x86-64-posix)
    endif()
  endforeach()
  if(with_tests)
    # cmake/wine-run starts this loader.
    if(NOT EXISTS /usr/lib/wine/wine64)
      list(APPEND missing /usr/lib/wine/wine64)
      list(APPEND packages wine64)
    endif()
    if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
      list(APPEND missing /usr/src/googletest)
      list(APPEND packages googletest)
    endif()
  endif()
  if(missing)
    list(JOIN missing ", " missing)
    list(REMOVE_DUPLICATES packages)
    list(JOIN packages " " packages)
    message(FATAL_ERROR "The Windows build needs ${missing}: "
            "apt-get install -y ${packages}")
  endif()
endfunction()
