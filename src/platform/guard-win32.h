// The system-call guard shared by the Win32 file system and console output.
//
// A guarded call shows no system error box (a drive without a medium makes
// the call fail instead) and is judged by the last error it leaves: the call
// has failed when that is not 0, whatever the call returned.
#ifndef MSGLIFT_PLATFORM_GUARD_WIN32_H_
#define MSGLIFT_PLATFORM_GUARD_WIN32_H_

#include "platform/spin_lock.h"
#include "platform/windows_api.h"

namespace msglift::win32 {

// Keeps the error mode and last error of one guarded call from mixing with
// those of another.
inline SpinLock& CallLock() {
  static SpinLock lock;
  return lock;
}

// Runs `call` under the guard and returns the last error it left, 0 if none.
template <typename Call>
DWORD Guarded(Call&& call) {
  LockHold hold(CallLock());
  UINT kept = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetLastError(0);
  call();
  DWORD error = GetLastError();
  SetErrorMode(kept);
  return error;
}

}  // namespace msglift::win32

#endif  // MSGLIFT_PLATFORM_GUARD_WIN32_H_
