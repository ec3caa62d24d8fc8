# Renders the zip's texts (see cmake/zip-docs.cmake):
#   cmake -DSOURCE_DIR=<sources> -DMANUAL=<page> -DOUTPUT_DIR=<folder> -P render-zip-texts.cmake
foreach(tool pandoc groff iconv awk)
  string(TOUPPER ${tool} variable)
  find_program(${variable} ${tool})
  if(NOT ${variable})
    message(FATAL_ERROR "The zip's texts are rendered with pandoc, groff, "
      "iconv and awk; ${tool} is missing: apt-get install pandoc groff-base")
  endif()
endforeach()
file(MAKE_DIRECTORY ${OUTPUT_DIR})

# Writes TEXT (LF line ends) to OUTPUT_DIR/NAME with CR LF.
function(write_crlf name text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${OUTPUT_DIR}/${name} "${text}")
endfunction()

# A Markdown document, as the zip's copy is to say it, as plain Latin-1.
function(render_markdown source name)
  execute_process(
    COMMAND ${AWK} -v package=zip -f ${SOURCE_DIR}/cmake/package-text.awk
            ${SOURCE_DIR}/${source}
    COMMAND ${PANDOC} -f markdown-smart -t plain --columns=78
            --lua-filter=${SOURCE_DIR}/cmake/plain-text.lua
    COMMAND ${ICONV} -f UTF-8 -t LATIN1
    OUTPUT_VARIABLE text
    ERROR_VARIABLE complaints
    RESULTS_VARIABLE statuses)
  if(NOT statuses MATCHES "^0;0;0$" OR NOT complaints STREQUAL "")
    message(FATAL_ERROR "${source} cannot be rendered as text (${statuses}): ${complaints}")
  endif()
  write_crlf(${name} "${text}")
endfunction()

render_markdown(README.md README.txt)
render_markdown(docs/host-setup.md host-setup.txt)
render_markdown(NEWS.md NEWS.txt)
file(READ ${SOURCE_DIR}/LICENSE licence)
write_crlf(LICENSE.txt "${licence}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF} -DPAGE=${MANUAL}
          -DOUTPUT=${OUTPUT_DIR}/msglift.txt
          -P ${SOURCE_DIR}/cmake/render-manual.cmake
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The manual page cannot be rendered as text")
endif()
