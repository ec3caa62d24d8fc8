// The two reader hand-offs. Both expect non-empty paths and a message file
// that was found.
#ifndef MSGLIFT_HANDOFF_DELIVER_H_
#define MSGLIFT_HANDOFF_DELIVER_H_

#include "base/text.h"

namespace msglift {

// Rewrites the message into the spool file with every LF widened to CR LF
// and asks the desktop to open it. A spool file that cannot be deleted is
// taken as held by a reader: the user is told so, and nothing is written.
void DeliverToOE(const Text& messageFile, const Text& spoolFile);

// Whether the desktop may be asked to open `spoolFile` as OE asks it: a disk
// file that DeliverToOE would have written, for a request that another run
// of this program hands over (host::ServeDesktopRequest), which is judged
// by the same refusals.
bool DesktopMayOpen(const Text& spoolFile);

// Appends the message and one LF to the mailbox `spoolFile`, then deletes
// its companion file, the mailbox path with ".snm" added. A `spoolFile`
// that names a folder goes to DeliverToMaildir (deliver_maildir.h).
void DeliverToNS(const Text& messageFile, const Text& spoolFile);

// How long DeliverToNS tries again while the mailbox is held elsewhere:
// 10 s unless this is called before the run. The tool never calls it; the
// test programs built on the hand-offs do, so that a test that only needs
// to see the wait end need not wait it out (0: one try only).
void SetMailboxWait(long long milliseconds);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_DELIVER_H_
