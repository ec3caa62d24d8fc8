# Installation and packages.
#
#   cmake --install build/native --prefix DIR   DIR/bin/msglift (stripped),
#                                               DIR/share/man/man1/msglift.1.gz,
#                                               DIR/share/doc/msglift/ (the
#                                               README, the set-up guide, the
#                                               change logs, the copyright)
#   cpack --config build/native/CPackConfig.cmake    build/native/msglift_<version>_<arch>.deb
#   cpack --config build/windows/CPackConfig.cmake   build/windows/msglift-<version>-win64.zip
#   cpack --config build/windows32/CPackConfig.cmake build/windows32/msglift-<version>-win32.zip
#
# The package version is the tool's own, "1.69g" (cmake/version.cmake).
include(GNUInstallDirs)
include(cmake/manual.cmake)

# Installed programs carry no debug information unless asked for; this is
# what `cmake --install --strip` does, made the default.
option(MSGLIFT_INSTALL_STRIP "Strip msglift when installing it" ON)
if(MSGLIFT_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
endif()
install(TARGETS msglift RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(MSGLIFT_INSTALL_STRIP AND NOT WIN32 AND CMAKE_STRIP)
  # Nor the compilers' version notes (.comment), which strip keeps.
  install(CODE "
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/msglift\"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"strip cannot remove .comment from msglift\")
    endif()")
endif()
if(WIN32)
  include(cmake/zip-docs.cmake)
endif()

set(msglift_package_version ${MSGLIFT_VERSION})

# Who builds a package is its maintainer, told the way Debian's own tools
# are told (DEBFULLNAME, DEBEMAIL); without them, the project's line.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(msglift_maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(msglift_maintainer_default "MSGLIFT developers <msglift@example.org>")
endif()
set(MSGLIFT_PACKAGE_MAINTAINER ${msglift_maintainer_default}
    CACHE STRING "Maintainer line of the Debian package")

if(NOT WIN32)
  include(cmake/debian-docs.cmake)
endif()

# The Debian source packages that a static link puts into the program
# (glibc, gcc's libstdc++ and libgcc, liblockfile) and the header-only
# xxHash that it compiles in, as dpkg names them when it is linked: the
# linker's map says which files gave it code.
# glibc's and liblockfile's licence (LGPL) asks for their sources beside
# the program, so they are also the package's Built-Using.
set(msglift_built_using ${PROJECT_BINARY_DIR}/built-using.txt)
if(NOT WIN32 AND MSGLIFT_STATIC)
  set(msglift_link_map ${PROJECT_BINARY_DIR}/msglift.map)
  target_link_options(msglift PRIVATE "LINKER:-Map=${msglift_link_map}")
  add_custom_command(OUTPUT ${msglift_built_using}
    COMMAND ${CMAKE_COMMAND} -DMAP=${msglift_link_map}
            -DHEADERS=${MSGLIFT_XXHASH_H}
            -DBUILD_DIR=${PROJECT_BINARY_DIR} -DOUTPUT=${msglift_built_using}
            -DSOURCE_REQUIRED=glibc,liblockfile
            -P ${PROJECT_SOURCE_DIR}/cmake/built-using.cmake
    DEPENDS msglift ${PROJECT_SOURCE_DIR}/cmake/built-using.cmake
    COMMENT "Naming the source packages linked into msglift"
    VERBATIM)
  add_custom_target(msglift_built_using ALL DEPENDS ${msglift_built_using})
endif()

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
# Packages and cpack's work folder stay in the build folder, wherever cpack
# is started.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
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
  # OE has the desktop open the spool file with xdg-open.
  # dotlockfile takes a mailbox's dot lock where its folder is not the
  # user's to write (a mail spool of group mail), as liblockfile asks it.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, liblockfile-bin")
  # Everything that `cmake --install` puts in place, and the lintian
  # overrides that only the package holds.
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
      "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
endif()
# Every time in a package is the build's one time (cmake/reproducible.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT [=[
# Read by cpack for each generator; written by cmake/packaging.cmake.
set(ENV{SOURCE_DATE_EPOCH} @MSGLIFT_SOURCE_DATE_EPOCH@)
# The Debian package's dependencies are worked out from the binary when
# cpack runs, so that they are exactly the libraries it was linked with.
# That needs dpkg-shlibdeps and file on the machine that makes the package,
# which may not be the one that configured the build.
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
  # CPack has no variable for Static-Built-Using and Built-Using; the
  # Source field, which a binary package may carry, takes them on lines of
  # their own after it.
  if(EXISTS "@msglift_built_using@")
    file(READ "@msglift_built_using@" msglift_built_using)
    string(STRIP "${msglift_built_using}" msglift_built_using)
    if(msglift_built_using)
      set(CPACK_DEBIAN_PACKAGE_SOURCE "msglift\n${msglift_built_using}")
    endif()
  endif()
endif()
]=])

include(CPack)
