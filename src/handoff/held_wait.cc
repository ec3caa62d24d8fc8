#include "handoff/held_wait.h"

#include <algorithm>

#include "handoff/deliver.h"
#include "platform/file_system.h"
#include "platform/host.h"

namespace msglift {

namespace {

constexpr long long kHeldWaitMs = 10000;
constexpr int kLongestPauseMs = 100;

long long& HeldWaitMs() {
  static long long wait = kHeldWaitMs;
  return wait;
}

}  // namespace

void SetMailboxWait(long long milliseconds) { HeldWaitMs() = milliseconds; }

// The pauses differ from run to run, so that runs that found the file held
// together do not try again in step.
int TryWhileHeld(const std::function<int()>& attempt) {
  const long long deadline = host::Milliseconds() + HeldWaitMs();
  for (int pause = 2;; pause = std::min(pause * 2, kLongestPauseMs)) {
    int error = attempt();
    if (error != kHeldElsewhere || host::Milliseconds() >= deadline)
      return error;
    host::PauseAWhile(pause);
  }
}

}  // namespace msglift
