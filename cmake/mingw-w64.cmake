# Shared part of the mingw-w64 cross toolchains; the including file sets
# CMAKE_SYSTEM_PROCESSOR, msglift_mingw_triple and msglift_windows_version
# (major.minor of the oldest Windows the binary is meant to start on).
#
# The win32 thread model: the tool runs on one thread, and the posix model
# would link winpthreads, whose imports (GetTickCount64 and others) need
# Windows Vista.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${msglift_mingw_triple}-gcc-win32)
set(CMAKE_CXX_COMPILER ${msglift_mingw_triple}-g++-win32)
set(CMAKE_RC_COMPILER ${msglift_mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${msglift_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The PE header's subsystem and OS versions: a loader older than these
# refuses the program, so they name the oldest Windows that runs it.
string(REPLACE "." ";" msglift_windows_version_parts ${msglift_windows_version})
list(GET msglift_windows_version_parts 0 msglift_windows_major)
list(GET msglift_windows_version_parts 1 msglift_windows_minor)
string(JOIN "," msglift_pe_versions
  -Wl,--major-subsystem-version,${msglift_windows_major}
  --minor-subsystem-version,${msglift_windows_minor}
  --major-os-version,${msglift_windows_major}
  --minor-os-version,${msglift_windows_minor})
# No link time in the PE header: two builds of one commit give the same
# program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${msglift_pe_versions} -Wl,--no-insert-timestamp")
