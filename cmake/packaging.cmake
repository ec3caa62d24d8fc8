# Installation and packages.
#
#   cmake --install build/native --prefix DIR   DIR/bin/msglift and
#                                               DIR/share/man/man1/msglift.1
#   cpack --config build/native/CPackConfig.cmake    msglift_<version>_<arch>.deb
#   cpack --config build/windows/CPackConfig.cmake   msglift-<version>-win64.zip
#   cpack --config build/windows32/CPackConfig.cmake msglift-<version>-win32.zip
#
# The package version is the tool's own, "1.69g" for ProgramVersion "v1.69g",
# as long as that starts with the project version; else the project version.
include(GNUInstallDirs)

install(TARGETS msglift RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  # In the zip the README sits at the top beside bin/, and its link to the
  # set-up guide works.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/host-setup.md DESTINATION docs)
  # The zip's users have no `man`: the manual page as text beside the README.
  find_program(MSGLIFT_GROFF groff REQUIRED
               DOC "groff, which renders the manual page as msglift.txt")
  set(msglift_manual_text ${PROJECT_BINARY_DIR}/msglift.txt)
  add_custom_command(OUTPUT ${msglift_manual_text}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${MSGLIFT_GROFF}
            -DPAGE=${PROJECT_SOURCE_DIR}/docs/msglift.1
            -DOUTPUT=${msglift_manual_text}
            -P ${PROJECT_SOURCE_DIR}/cmake/render-manual.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/msglift.1
            ${PROJECT_SOURCE_DIR}/cmake/render-manual.cmake
    COMMENT "Rendering the manual page as msglift.txt")
  add_custom_target(manual_text ALL DEPENDS ${msglift_manual_text})
  install(FILES ${msglift_manual_text} DESTINATION .)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/msglift.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

file(STRINGS ${PROJECT_SOURCE_DIR}/src/front/main_flow.h msglift_version_line
     REGEX "ProgramVersion = \"v[^\"]*\"")
set(msglift_package_version ${PROJECT_VERSION})
if(msglift_version_line MATCHES "\"v(${PROJECT_VERSION}[a-z]?)\"")
  set(msglift_package_version ${CMAKE_MATCH_1})
endif()

set(MSGLIFT_PACKAGE_MAINTAINER "MSGLIFT developers <msglift@example.org>"
    CACHE STRING "Maintainer line of the Debian package")

set(CPACK_PACKAGE_NAME msglift)
set(CPACK_PACKAGE_VENDOR "MSGLIFT developers")
set(CPACK_PACKAGE_VERSION ${msglift_package_version})
set(CPACK_PACKAGE_CONTACT ${MSGLIFT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "hands a mail or news message from a text-mode host to a mail reader")
# One line of the Debian description each.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "MSGLIFT is the external viewer of a text-mode mail and news program."
  "The host writes one message to a file and starts msglift with that"
  "file, a spool file and a key. With OE the message is rewritten into the"
  "spool file with CR LF line ends and the desktop opens it with its mail"
  "reader; with NS it is appended to a mailbox and the mailbox's .snm"
  "index is deleted.")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "^${PROJECT_SOURCE_DIR}/build/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MSGLIFT_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION mail)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies are worked out from the binary when cpack runs, so that
  # they are exactly the libraries it was linked with. That needs
  # dpkg-shlibdeps and file on the machine that makes the package, which
  # may not be the one that configured the build.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
  file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT [=[
# Read by cpack for each generator; written by cmake/packaging.cmake.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(MSGLIFT_SHLIBDEPS dpkg-shlibdeps)
  find_program(MSGLIFT_FILE_PROGRAM file)
  if(NOT MSGLIFT_SHLIBDEPS OR NOT MSGLIFT_FILE_PROGRAM)
    message(FATAL_ERROR
      "The package's dependencies are taken from the binary with "
      "dpkg-shlibdeps and file; install them first: "
      "apt-get install dpkg-dev file")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
]=])
endif()

include(CPack)
