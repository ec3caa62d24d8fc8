# Cross-build for 64-bit Windows (XP x64 / Server 2003 SP2 and later) with
# Debian's mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(msglift_mingw_triple x86_64-w64-mingw32)
set(msglift_windows_version 5.2)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
