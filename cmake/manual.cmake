# The manual page as this build's package carries it, MSGLIFT_MANUAL:
# docs/msglift.1 as the zip's or the Debian package's copy is to say it
# (cmake/package-text.awk), with the build's version and date
# (MSGLIFT_SOURCE_DATE_EPOCH) in its .TH line. Made when the build is
# configured, and again whenever docs/msglift.1 changes.
set(msglift_manual_source ${PROJECT_SOURCE_DIR}/docs/msglift.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${msglift_manual_source} ${PROJECT_SOURCE_DIR}/cmake/package-text.awk)
find_program(MSGLIFT_AWK NAMES awk mawk gawk REQUIRED)
if(WIN32)
  set(msglift_package_kind zip)
else()
  set(msglift_package_kind deb)
endif()
set(msglift_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${MSGLIFT_SOURCE_DATE_EPOCH})
string(TIMESTAMP MSGLIFT_SOURCE_DATE "%Y-%m-%d" UTC)
# The changelog's date, as Debian writes it.
string(TIMESTAMP MSGLIFT_SOURCE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${msglift_saved_epoch}")

execute_process(
  COMMAND ${MSGLIFT_AWK} -v package=${msglift_package_kind}
          -f ${PROJECT_SOURCE_DIR}/cmake/package-text.awk ${msglift_manual_source}
  OUTPUT_VARIABLE msglift_manual_text
  RESULT_VARIABLE msglift_awk_status)
if(NOT msglift_awk_status EQUAL 0)
  message(FATAL_ERROR "awk cannot read ${msglift_manual_source}")
endif()
string(REGEX REPLACE "\n\\.TH [^\n]*" "\n.TH MSGLIFT 1 ${MSGLIFT_SOURCE_DATE} \"MSGLIFT ${MSGLIFT_VERSION}\" \"User Commands\""
       msglift_manual_text "${msglift_manual_text}")
set(MSGLIFT_MANUAL ${PROJECT_BINARY_DIR}/docs/msglift.1)
# Rewritten only when it changes, so that an unchanged page is not packed
# again.
file(WRITE ${MSGLIFT_MANUAL}.new "${msglift_manual_text}")
file(COPY_FILE ${MSGLIFT_MANUAL}.new ${MSGLIFT_MANUAL} ONLY_IF_DIFFERENT)
file(REMOVE ${MSGLIFT_MANUAL}.new)
