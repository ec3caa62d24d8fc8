// What the cases of a mailbox shared by several programs add to mail.h:
// messages whose lines are numbered, a large one that a copy can be caught
// in, the comparisons that say where two mailboxes part, and a fixture that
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

// A message named by its first line, `lines` lines long, each numbered.
std::string Numbered(const std::string& name, size_t lines = 20);

// Large enough that a copy can be caught half-way, under Wine too.
const std::string& Big();

// Two mailboxes compared without printing megabytes: the sizes, and where
// they part.
void ExpectMailbox(const std::string& actual, const std::string& expected);

// Each of `sent` (a message as its program leaves it in a mailbox) stands
// after `old` once, whole, at the start of a line, and nothing else does:
// the messages differ from their first line on, so none can overlap.
void ExpectEachOnce(const std::string& mbox, const std::string& old,
                    const std::vector<std::string>& sent);

class MailboxCase : public SharedMailbox {
 protected:
  void ExpectNothingLeft() {
    EXPECT_FALSE(Exists("box.lock"));
    EXPECT_FALSE(Exists("box.jnl"));
  }

  // Stops the program of `run` (SIGSTOP) once the mailbox has grown past
  // its old bytes and before the message is complete: its pid, or 0 when
  // the copy was over first.
  pid_t StopMidCopy(const Target& by, Process& run);

  // The big message on its way into the mailbox "box", which holds kOld,
  // by a run of `by` given the mailbox as `mailbox`, its program stopped
  // half-way; none when every try finished its copy first.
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
