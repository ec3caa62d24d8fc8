// NS into a Maildir: a folder holding cur/, new/ and tmp/, where each
// message is a file of its own. Nothing is ever visible half-written, so
// neither a lock nor a journal is needed: the message is written in tmp/
// under a name no other delivery takes, flushed, and moved into new/
// without replacing anything.
#ifndef MSGLIFT_HANDOFF_DELIVER_MAILDIR_H_
#define MSGLIFT_HANDOFF_DELIVER_MAILDIR_H_

#include "base/text.h"

namespace msglift {

// Whether the mailbox path names a folder (a Maildir, or a folder that no
// mailbox can be), which DeliverToMaildir takes instead of the mbox
// append.
bool NamesFolder(const Text& spoolFile);

// Delivers the message into the Maildir `spoolFile`, leaving out a first
// line that begins with "From " (the mbox envelope line) and adding
// nothing, and deletes the companion file as the mbox hand-off does. A
// folder without the three subfolders is refused with the mailbox line,
// and nothing is made in it. Expects the refusals of the mbox hand-off
// (long paths, the message under another name, the device namespace) to
// have passed.
void DeliverToMaildir(const Text& messageFile, const Text& spoolFile);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_DELIVER_MAILDIR_H_
