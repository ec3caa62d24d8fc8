// The wait for a file another program holds: a mailbox, or an MH folder's
// sequences. A delivery agent writes now and then and a reader rewrites
// now and then: a held file is waited for, as they wait for each other,
// but not as long, since a person is waiting for this run.
#ifndef MSGLIFT_HANDOFF_HELD_WAIT_H_
#define MSGLIFT_HANDOFF_HELD_WAIT_H_

#include <functional>

namespace msglift {

// Makes `attempt` again, after a short random pause that grows, while it
// answers kHeldElsewhere and the wait (10 s from the first attempt, unless
// SetMailboxWait in deliver.h set another) is not over; its last answer.
int TryWhileHeld(const std::function<int()>& attempt);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_HELD_WAIT_H_
