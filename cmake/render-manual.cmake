# Renders the manual page as plain text for readers without `man`:
#   cmake -DGROFF=groff -DPAGE=docs/msglift.1 -DOUTPUT=msglift.txt -P render-manual.cmake
# Latin-1 (so "ü" is one byte, as Windows' Western code page has it), no
# bold, underlining or other overstriking, CR LF line ends, no blank lines
# before the first line.
execute_process(
  COMMAND ${GROFF} -man -Tlatin1 -P-cbou -ww ${PAGE}
  OUTPUT_VARIABLE text
  ERROR_VARIABLE complaints
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT complaints STREQUAL "")
  message(FATAL_ERROR "groff cannot render ${PAGE} (${status}): ${complaints}")
endif()
string(REGEX REPLACE "^\n+" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
