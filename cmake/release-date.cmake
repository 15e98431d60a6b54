# MW_RELEASE_DATE: the day (YYYY-MM-DD) that CHANGELOG.md gives the release
# of PROJECT_VERSION in its heading, for the manual page and the Debian
# changelog.
string(REPLACE "." "\\." mw_version_pattern "${PROJECT_VERSION}")
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" mw_release_heading
     REGEX "^## \\[${mw_version_pattern}\\] - [0-9]+-[0-9]+-[0-9]+$")
if(NOT mw_release_heading MATCHES "([0-9]+-[0-9]+-[0-9]+)$")
  message(FATAL_ERROR "CHANGELOG.md has no heading "
    "\"## [${PROJECT_VERSION}] - YYYY-MM-DD\" for the version in project()")
endif()
set(MW_RELEASE_DATE ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
