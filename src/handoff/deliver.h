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

// Appends the message and one LF to the mailbox `spoolFile`, then deletes
// its companion file, the mailbox path with ".snm" added. A `spoolFile`
// that names a folder goes to DeliverToMaildir (deliver_maildir.h).
void DeliverToNS(const Text& messageFile, const Text& spoolFile);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_DELIVER_H_
