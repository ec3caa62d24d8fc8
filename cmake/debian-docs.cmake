# The POSIX install's documents, laid out as Debian policy wants them: the
# manual page and the changelog compressed with `gzip -9n` (no name, no
# time stamp, so every build gives the same bytes), the copyright file in
# the machine-readable format. Included by cmake/packaging.cmake after the
# package version and maintainer are known.
find_program(MSGLIFT_GZIP gzip REQUIRED)

set(msglift_docs_dir ${PROJECT_BINARY_DIR}/docs)
# Its first line names the version, so a package never carries the
# changelog of another one.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
               ${msglift_docs_dir}/changelog @ONLY)

# Compresses a file of the build's docs folder beside itself.
function(msglift_gzip name source)
  set(copy ${msglift_docs_dir}/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}.tmp
    COMMAND ${MSGLIFT_GZIP} -9nf ${copy}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${copy}.tmp.gz ${copy}.gz
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
endfunction()
msglift_gzip(msglift.1 ${PROJECT_SOURCE_DIR}/docs/msglift.1)
msglift_gzip(changelog ${msglift_docs_dir}/changelog)
add_custom_target(msglift_docs ALL
  DEPENDS ${msglift_docs_dir}/msglift.1.gz ${msglift_docs_dir}/changelog.gz)

install(FILES ${msglift_docs_dir}/msglift.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
              ${msglift_docs_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/msglift)

# Only the Debian package says why lintian is to accept what it holds; see
# CPACK_INSTALL_CMAKE_PROJECTS in cmake/packaging.cmake.
if(MSGLIFT_STATIC)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME msglift COMPONENT debian EXCLUDE_FROM_ALL)
endif()
