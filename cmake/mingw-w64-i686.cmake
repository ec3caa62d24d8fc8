# Cross-build for 32-bit Windows (XP SP3 and later) with Debian's mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(msglift_mingw_triple i686-w64-mingw32)
set(msglift_windows_version 5.1)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
