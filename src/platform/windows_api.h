// The Win32 API, included here alone so every user sees the same settings:
// the lean header set, no min/max macros, and the Windows 7 API level.
#ifndef MSGLIFT_PLATFORM_WINDOWS_API_H_
#define MSGLIFT_PLATFORM_WINDOWS_API_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

#include <windows.h>
// After <windows.h>, which it builds on.
#include <shellapi.h>

#endif  // MSGLIFT_PLATFORM_WINDOWS_API_H_
