// The system-call guard of the Win32 file system, the Wine code beside it
// and console output.
//
// A guarded call shows no system error box (a drive without a medium makes
// the call fail instead) and is judged by the last error it leaves: the call
// has failed when that is not 0, whatever the call returned.
#ifndef MSGLIFT_PLATFORM_WIN32_GUARD_H_
#define MSGLIFT_PLATFORM_WIN32_GUARD_H_

#include <atomic>

#include "platform/win32/windows_api.h"

namespace msglift::win32 {

// Keeps the error mode, which is the whole process's, of one guarded call
// from mixing with another's: the control handler's thread makes guarded
// calls while it undoes a hand-off (UndoEarlyEnd), perhaps while the
// program's thread is inside one. Whichever comes second spins until the
// first is through; a guarded call waits for nothing else, so the spin is
// one system call long at most, and the lock needs no set-up.
class CallLock {
 public:
  CallLock() {
    while (busy_.exchange(true, std::memory_order_acquire)) {
    }
  }
  ~CallLock() { busy_.store(false, std::memory_order_release); }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  static inline std::atomic<bool> busy_{false};
};

// Runs `call` under the guard and returns the last error it left, 0 if none.
template <typename Call>
DWORD Guarded(Call&& call) {
  CallLock hold;
  UINT kept = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetLastError(0);
  call();
  DWORD error = GetLastError();
  SetErrorMode(kept);
  return error;
}

}  // namespace msglift::win32

#endif  // MSGLIFT_PLATFORM_WIN32_GUARD_H_
