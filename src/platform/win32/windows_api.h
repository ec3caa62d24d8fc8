// The Win32 API, included here alone so every user sees the same settings:
// the lean header set, no min/max macros, and the API level of the oldest
// Windows each build starts on (XP SP3; XP x64 and Server 2003 for 64 bits),
// so that nothing newer is called by mistake.
#ifndef MSGLIFT_PLATFORM_WIN32_WINDOWS_API_H_
#define MSGLIFT_PLATFORM_WIN32_WINDOWS_API_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#ifdef _WIN64
#define _WIN32_WINNT 0x0502
#else
#define _WIN32_WINNT 0x0501
#endif
#endif

#include <windows.h>
// After <windows.h>, which they build on.
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlwapi.h>

#endif  // MSGLIFT_PLATFORM_WIN32_WINDOWS_API_H_
