# The POSIX install's documents, laid out as Debian policy wants them: the
# manual page and the change logs compressed with `gzip -9n` (no name, no
# time stamp, so every build gives the same bytes), the copyright file in
# the machine-readable format, and the README and the set-up guide as the
# package's copy is to say them (cmake/package-text.awk). Included by
# cmake/packaging.cmake after the package version and maintainer are known.
find_program(MSGLIFT_GZIP gzip REQUIRED)


set(msglift_docs_dir ${PROJECT_BINARY_DIR}/docs)
# Its entry names the version and carries the build's date, so a package
# never carries the changelog of another one.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
               ${msglift_docs_dir}/changelog @ONLY)

# Compresses a file into the build's docs folder.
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
msglift_gzip(changelog ${msglift_docs_dir}/changelog)
msglift_gzip(NEWS.md ${PROJECT_SOURCE_DIR}/NEWS.md)

# A Markdown document as the package's copy is to say it.
function(msglift_package_markdown source name)
  set(copy ${msglift_docs_dir}/${name})
  add_custom_command(OUTPUT ${copy}
    COMMAND ${MSGLIFT_AWK} -v package=deb
            -f ${PROJECT_SOURCE_DIR}/cmake/package-text.awk
            ${PROJECT_SOURCE_DIR}/${source} > ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
            ${PROJECT_SOURCE_DIR}/cmake/package-text.awk
    COMMENT "Writing the package's ${name}"
    VERBATIM)
endfunction()
msglift_package_markdown(README.md README.md)
msglift_package_markdown(docs/host-setup.md host-setup.md)

add_custom_target(msglift_docs ALL
  DEPENDS ${msglift_docs_dir}/changelog.gz
          ${msglift_docs_dir}/NEWS.md.gz ${msglift_docs_dir}/README.md
          ${msglift_docs_dir}/host-setup.md)

set(msglift_doc_destination ${CMAKE_INSTALL_DATADIR}/doc/msglift)
# The manual names the documentation folder by its full path, which is
# known only when the build is installed (the prefix of `cmake --install
# --prefix`, /usr in the Debian package): it is written then, in place of
# @MSGLIFT_DOCDIR@, with each "-" as roff's "\-".
install(CODE "
  set(folder \"${msglift_doc_destination}\")
  if(NOT IS_ABSOLUTE \"\${folder}\")
    set(folder \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
  endif()
  string(REPLACE \"-\" \"\\\\-\" folder \"\${folder}\")
  file(READ \"${MSGLIFT_MANUAL}\" page)
  string(REPLACE \"@MSGLIFT_DOCDIR@\" \"\${folder}\" page \"\${page}\")
  file(WRITE \"${msglift_docs_dir}/installed/msglift.1\" \"\${page}\")
  execute_process(COMMAND \"${MSGLIFT_GZIP}\" -9nf
                          \"${msglift_docs_dir}/installed/msglift.1\"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"gzip cannot compress the manual page\")
  endif()")
install(FILES ${msglift_docs_dir}/installed/msglift.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
              ${msglift_docs_dir}/changelog.gz ${msglift_docs_dir}/NEWS.md.gz
              ${msglift_docs_dir}/README.md ${msglift_docs_dir}/host-setup.md
        DESTINATION ${msglift_doc_destination})
# The sample messages, byte for byte as the host writes them.
install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.eml
              ${PROJECT_SOURCE_DIR}/examples/sample.mbox
              ${PROJECT_SOURCE_DIR}/examples/mailbox
              ${PROJECT_SOURCE_DIR}/examples/mailbox.snm
        DESTINATION ${msglift_doc_destination}/examples)

# Only the Debian package says why lintian is to accept what it holds; see
# CPACK_INSTALL_CMAKE_PROJECTS in cmake/packaging.cmake.
if(MSGLIFT_STATIC)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME msglift COMPONENT debian EXCLUDE_FROM_ALL)
endif()
