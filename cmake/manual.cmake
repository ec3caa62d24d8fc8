# The manual page as the packages carry it: docs/msglift.1 with the build's
# version and date (MSGLIFT_SOURCE_DATE_EPOCH) in its .TH line, as
# MSGLIFT_MANUAL. Made when the build is configured, and again whenever
# docs/msglift.1 changes.
set(msglift_manual_source ${PROJECT_SOURCE_DIR}/docs/msglift.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${msglift_manual_source})
set(msglift_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${MSGLIFT_SOURCE_DATE_EPOCH})
string(TIMESTAMP MSGLIFT_SOURCE_DATE "%Y-%m-%d" UTC)
# The changelog's date, as Debian writes it.
string(TIMESTAMP MSGLIFT_SOURCE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${msglift_saved_epoch}")

file(READ ${msglift_manual_source} msglift_manual_text)
string(REGEX REPLACE "\n\\.TH [^\n]*" "\n.TH MSGLIFT 1 ${MSGLIFT_SOURCE_DATE} \"MSGLIFT ${MSGLIFT_VERSION}\" \"User Commands\""
       msglift_manual_text "${msglift_manual_text}")
set(MSGLIFT_MANUAL ${PROJECT_BINARY_DIR}/docs/msglift.1)
file(CONFIGURE OUTPUT ${MSGLIFT_MANUAL} CONTENT "${msglift_manual_text}")
