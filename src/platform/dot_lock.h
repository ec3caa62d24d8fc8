// When another program's dot lock beside a mailbox no longer holds: the
// rules of the Linux mail programs that take one, written once for every
// file system that judges a lock (the native one beside liblockfile, and
// msglift.exe's own under Wine).
#ifndef MSGLIFT_PLATFORM_DOT_LOCK_H_
#define MSGLIFT_PLATFORM_DOT_LOCK_H_

#include <cstdint>

namespace msglift {

// A lock that nobody has touched for this long is stale whatever pid it
// holds: procmail's LOCKTIMEOUT, which breaks a lock by its age alone (a
// pid that runs may be another process's now, or the holder may hang).
inline constexpr int64_t kLockTimeoutSeconds = 1024;
// A lock without a pid holds this long after its last change
// (liblockfile's rule).
inline constexpr int64_t kPidlessLockSeconds = 300;
// How often a lock in use is touched, at most, while an append runs (as
// liblockfile's lockfile_touch), so that no program takes it for stale.
inline constexpr long long kTouchLockEveryMs = 1000;

// What is known of a lock file found at a mailbox's lock name.
struct DotLockFacts {
  // When it last changed, its bytes or its entry (the change time, which
  // no program can set back), and when the system started; each in whole
  // seconds from 1970 on, 0 where it cannot be told.
  int64_t changed_s = 0;
  int64_t booted_s = 0;
  // How long ago its bytes last changed or it was touched, in seconds.
  int64_t age_s = 0;
  // Whether its bytes could be read at all: a lock that cannot be read
  // is judged by its times alone, never taken for one without a pid.
  bool read = true;
  // The pid it holds (0 for none), and whether a process of that pid runs
  // or may not be looked at (kill(pid, 0) succeeds or says EPERM).
  unsigned long pid = 0;
  bool pid_runs = false;
};

// Whether the lock is stale: made before the boot (no process of an
// earlier boot lives to hold it), untouched for longer than procmail's
// timeout, holding the pid of a process that is gone, or without a pid
// and older than liblockfile's five minutes. A lock whose bytes could not
// be read is stale by the first two rules alone.
bool DotLockIsStale(const DotLockFacts& lock);

// The pid that a lock's text begins with, as liblockfile reads it (blanks,
// then decimal digits); 0 for none, or for a number past any pid's range
// (a signed 32-bit number).
unsigned long DotLockPid(const char* text);

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_DOT_LOCK_H_
