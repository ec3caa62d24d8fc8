// NS into an MH folder: a folder where each message is a file named by
// its number (nmh, its front ends exmh and mh-e, Claws Mail, Sylpheed).
// The message is written under a dot name of this run's own in the folder
// and then given the next free number (the highest there plus one) by a
// move that replaces nothing: a number another program took meanwhile
// makes it try the next one. Where the folder keeps nmh's sequences, the
// number is chosen under their lock, as nmh's rcvstore chooses it, and
// joins the sequence "unseen" (mh_sequences.h).
#ifndef MSGLIFT_HANDOFF_DELIVER_MH_H_
#define MSGLIFT_HANDOFF_DELIVER_MH_H_

#include "base/text.h"

namespace msglift {

// Delivers the message into the MH folder `spoolFile` unchanged, as nmh's
// rcvstore stores it (its mbox envelope line kept; nothing added), and
// deletes the companion file as the mbox hand-off does (deliver_folder.h).
void DeliverToMh(const Text& messageFile, const Text& spoolFile);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_DELIVER_MH_H_
