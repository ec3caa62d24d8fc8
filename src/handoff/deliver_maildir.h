// NS into a Maildir: a folder holding cur/, new/ and tmp/, where each
// message is a file of its own, written in tmp/ and moved into new/.
#ifndef MSGLIFT_HANDOFF_DELIVER_MAILDIR_H_
#define MSGLIFT_HANDOFF_DELIVER_MAILDIR_H_

#include "base/text.h"

namespace msglift {

// Delivers the message into the Maildir `spoolFile`, leaving out a first
// line that begins with "From " (the mbox envelope line) and adding
// nothing, and deletes the companion file as the mbox hand-off does
// (deliver_folder.h).
void DeliverToMaildir(const Text& messageFile, const Text& spoolFile);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_DELIVER_MAILDIR_H_
