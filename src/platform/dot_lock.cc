/*
 * Decides from facts the caller has gathered, without touching the file system itself.
 */
#include "platform/dot_lock.h"

namespace msglift {

bool DotLockIsStale(const DotLockFacts& lock) {
  // Whole seconds may be off by one: with a boot at 1000, a change at 999 passes and one at 998 is
  // stale.
  if (lock.changed_s != 0 && lock.booted_s != 0 &&
      lock.changed_s + 1 < lock.booted_s)
    return true;
  if (lock.age_s > kLockTimeoutSeconds) return true;
  if (!lock.read) return false;
  if (lock.pid != 0) return !lock.pid_runs;
  return lock.age_s >= kPidlessLockSeconds;
}

unsigned long DotLockPid(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  constexpr unsigned long kLargest = 0x7FFFFFFF;
  unsigned long number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    auto digit = static_cast<unsigned long>(*text - '0');
    // Checked before multiplying, so nothing overflows: after 214748364 a 7 fits, an 8 gives 0.
    if (number > (kLargest - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace msglift
