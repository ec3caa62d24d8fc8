# The zip's texts beside bin/msglift.exe, as a Windows user reads them:
# README.txt, host-setup.txt, NEWS.txt (rendered from the Markdown),
# LICENSE.txt and msglift.txt (the manual page), each Latin-1 with CR LF
# line ends and no line over 78 columns. They are rendered when the build
# is installed or packaged, so only packaging needs pandoc and groff.
# Included by cmake/packaging.cmake.
set(msglift_zip_texts ${PROJECT_BINARY_DIR}/zip-texts)
install(CODE "
  execute_process(
    COMMAND \"${CMAKE_COMMAND}\" -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DMANUAL=${MSGLIFT_MANUAL} -DOUTPUT_DIR=${msglift_zip_texts}
            -P ${PROJECT_SOURCE_DIR}/cmake/render-zip-texts.cmake
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"The zip's texts could not be rendered\")
  endif()")
install(FILES ${msglift_zip_texts}/README.txt ${msglift_zip_texts}/host-setup.txt
              ${msglift_zip_texts}/NEWS.txt ${msglift_zip_texts}/LICENSE.txt
              ${msglift_zip_texts}/msglift.txt
        DESTINATION .)
# The sample messages, byte for byte as the host writes them (LF line
# ends, which OE widens).
install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.eml
              ${PROJECT_SOURCE_DIR}/examples/sample.mbox
              ${PROJECT_SOURCE_DIR}/examples/mailbox
              ${PROJECT_SOURCE_DIR}/examples/mailbox.snm
        DESTINATION examples)
