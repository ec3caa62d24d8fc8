// Process-wide spin locks. The program's own thread never waits on one.
// The Windows control handler, which runs on a thread of its own, does:
// when it undoes a hand-off while the program is inside a guarded call, it
// spins until that call is over. A POSIX signal handler must take none:
// the thread it interrupted may hold the lock and cannot let go of it
// before the handler returns.
#ifndef MSGLIFT_PLATFORM_SPIN_LOCK_H_
#define MSGLIFT_PLATFORM_SPIN_LOCK_H_

#include <atomic>

namespace msglift {

class SpinLock {
 public:
  void Lock() {
    while (busy_.exchange(true, std::memory_order_acquire)) {
    }
  }
  void Unlock() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

class LockHold {
 public:
  explicit LockHold(SpinLock& lock) : lock_(lock) { lock_.Lock(); }
  ~LockHold() { lock_.Unlock(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  SpinLock& lock_;
};

// Held for a whole channel open and a whole file lookup, so the two never
// overlap. Taken before any other lock.
inline SpinLock& FileServiceLock() {
  static SpinLock lock;
  return lock;
}

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_SPIN_LOCK_H_
