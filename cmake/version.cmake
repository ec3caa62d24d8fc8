# The version as the tool and its packages name it, from project(VERSION):
# MSGLIFT_VERSION "1.69g" for 1.69.7, and the generated files that carry it
# (the version constant of the main flow, the Windows resources).
if(PROJECT_VERSION_PATCH LESS 1 OR PROJECT_VERSION_PATCH GREATER 26)
  message(FATAL_ERROR "The third version number names a letter: 1 to 26, "
                      "not ${PROJECT_VERSION_PATCH}")
endif()
math(EXPR msglift_letter_at "${PROJECT_VERSION_PATCH} - 1")
string(SUBSTRING "abcdefghijklmnopqrstuvwxyz" ${msglift_letter_at} 1
       msglift_letter)
set(MSGLIFT_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}${msglift_letter}")

# The copyright line of the licence, as the Windows version block shows it.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE MSGLIFT_COPYRIGHT
     REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT MSGLIFT_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no line beginning with \"Copyright \"")
endif()

set(MSGLIFT_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
# In a folder of its own, which only the front end's include path names.
configure_file(${PROJECT_SOURCE_DIR}/src/front/version.h.in
               ${MSGLIFT_GENERATED_DIR}/front-include/front/version.h @ONLY)
if(WIN32)
  # The manifest names the processor as the loader compares it.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(MSGLIFT_MANIFEST_ARCH amd64)
  else()
    set(MSGLIFT_MANIFEST_ARCH x86)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/src/front/msglift.exe.manifest.in
                 ${MSGLIFT_GENERATED_DIR}/msglift.exe.manifest @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/src/front/msglift.rc.in
                 ${MSGLIFT_GENERATED_DIR}/msglift.rc @ONLY)
endif()
