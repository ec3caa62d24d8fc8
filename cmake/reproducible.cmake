# Builds of one commit give the same bytes wherever and whenever they run
# (https://reproducible-builds.org/docs/): no folder name and no clock time
# reaches a binary or a package.
#
# MSGLIFT_SOURCE_DATE_EPOCH is the one time the packages carry (their
# members, the changelog's date, the manual's date): SOURCE_DATE_EPOCH when
# it is set, else the last commit's time, else (a tree without git) the
# time of NEWS.md.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(MSGLIFT_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE MSGLIFT_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT MSGLIFT_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/NEWS.md MSGLIFT_SOURCE_DATE_EPOCH
         "%s" UTC)
  endif()
endif()
if(NOT MSGLIFT_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR
    "SOURCE_DATE_EPOCH is '${MSGLIFT_SOURCE_DATE_EPOCH}', not a number of seconds")
endif()

# The source and build folders as the debug information and __FILE__ name
# them: "." and "build". The build folder's map comes last, as the compiler
# takes the last map that matches, and the build folder may lie in the
# source folder.
# Linked by every target of the project's own (msglift_settings).
add_library(msglift_reproducible INTERFACE)
target_compile_options(msglift_reproducible INTERFACE
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=build>")
