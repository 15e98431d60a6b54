# The Debian package of the Linux program, as Debian's policy asks for one:
# the program in /usr/bin, the manual page and both changelogs compressed
# with gzip -9n, and the machine-readable copyright file. Its files are
# those the install rules give a prefix, made in deb/ of this build. A
# package's name holds no underscore: it is mw-inst3, and so is the
# directory of its documents.
set(mw_deb_dir ${CMAKE_BINARY_DIR}/deb)
set(MW_DEB_PACKAGE mw-inst3)
set(MW_DEB_VERSION ${PROJECT_VERSION}-1)
set(MW_DEB_MAINTAINER "mw_inst3 authors <maintainers@mw-inst3.example>")

# The Debian changelog's entry is dated at the start of the release day.
execute_process(COMMAND date -u -R -d "${MW_RELEASE_DATE}"
  OUTPUT_VARIABLE MW_RELEASE_TIME OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
configure_file(packaging/debian/changelog.in ${mw_deb_dir}/changelog.Debian
               @ONLY)

# The copyright file holds LICENSE: its holders, then its text, each line
# indented by one space and an empty line written as " .".
file(READ LICENSE mw_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)\n\n(.*)" mw_matched
       "${mw_license}")
set(MW_COPYRIGHT ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" MW_LICENSE_TEXT)
string(REPLACE "\n\n" "\n.\n" MW_LICENSE_TEXT "${MW_LICENSE_TEXT}")
string(REPLACE "\n" "\n " MW_LICENSE_TEXT " ${MW_LICENSE_TEXT}")
configure_file(packaging/debian/copyright.in ${mw_deb_dir}/copyright @ONLY)

add_custom_command(
  OUTPUT ${mw_deb_dir}/mw_inst3.1.gz ${mw_deb_dir}/changelog.gz
         ${mw_deb_dir}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/mw_inst3.1
          ${mw_deb_dir}/mw_inst3.1
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          ${mw_deb_dir}/changelog
  COMMAND gzip -9nkf mw_inst3.1 changelog changelog.Debian
  WORKING_DIRECTORY ${mw_deb_dir}
  DEPENDS ${CMAKE_BINARY_DIR}/mw_inst3.1 ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          ${mw_deb_dir}/changelog.Debian
  VERBATIM)
add_custom_target(mw_inst3_deb_files ALL
  DEPENDS ${mw_deb_dir}/mw_inst3.1.gz ${mw_deb_dir}/changelog.gz
          ${mw_deb_dir}/changelog.Debian.gz)

install(TARGETS mw_inst3 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${mw_deb_dir}/mw_inst3.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${mw_deb_dir}/copyright ${mw_deb_dir}/changelog.gz
              ${mw_deb_dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MW_DEB_PACKAGE}
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${MW_DEB_PACKAGE} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_DEB_PACKAGE_NAME ${MW_DEB_PACKAGE})
set(CPACK_DEBIAN_DEB_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MW_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A static program: it depends on no library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# Below the summary, the description of project().
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Run once in a Rune game server's System directory, mw_inst3 adds the line
ServerPackages=MoonwardAegis at the end of the [Engine.GameEngine] section
of Rune.ini, keeping a one-time backup of the untouched file and a copy of
the version it replaced. It takes no options: any argument is ignored, and
the patch runs in the current directory.")
set(CPACK_MW_DEB ${MW_DEB_PACKAGE}_${MW_DEB_VERSION}_amd64.deb)
