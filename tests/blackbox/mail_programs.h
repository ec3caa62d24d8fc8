// What the cases of a mailbox shared by several programs add to mail.h:
// the comparisons that say where two mailboxes part, and a fixture that
// stops a run half-way through its copy.
#ifndef MSGLIFT_TESTS_BLACKBOX_MAIL_PROGRAMS_H_
#define MSGLIFT_TESTS_BLACKBOX_MAIL_PROGRAMS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "mail.h"
#include "target.h"

namespace msglift::test {

// Two mailboxes compared without printing megabytes: the sizes, and where
// they part.
void ExpectMailbox(const std::string& actual, const std::string& expected);

// Each of `sent` (a message as its program leaves it in a mailbox) stands
// after `old` once, whole, at the start of a line, and nothing else does:
// the messages differ from their first line on, so none can overlap.
void ExpectEachOnce(const std::string& mbox, const std::string& old,
                    const std::vector<std::string>& sent);

// Whether the process `pid`, or one it started, waits for a lock that
// another holds: for a blocking fcntl lock (lockf, procmail), as the
// kernel lists the waiter, or as dotlockfile between its tries, which it
// sleeps only after a try that the lock refused.
bool WaitsForALock(pid_t pid);

class MailboxCase : public SharedMailbox {
 protected:
  void ExpectNothingLeft() {
    EXPECT_FALSE(Exists("box.lock"));
    EXPECT_FALSE(Exists("box.jnl"));
  }

  // The big message on its way into the mailbox "box", which holds kOld,
  // by a run of `by` given the mailbox as `mailbox`, its program stopped
  // (`pid`) after its first write to it; none when it could not be
  // stopped there (see StopMidCopy).
  std::unique_ptr<Process> StartStoppedMidCopy(pid_t* pid, const Target& by,
                                               const std::string& mailbox = "box");
  std::unique_ptr<Process> StartStoppedMidCopy(pid_t* pid) {
    return StartStoppedMidCopy(pid, target_);
  }

  // Still at work, or still waiting, after a while.
  static bool StillRunningAfter(Process& run, int milliseconds);
};

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_BLACKBOX_MAIL_PROGRAMS_H_
