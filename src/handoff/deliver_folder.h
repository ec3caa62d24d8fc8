// NS into a folder that keeps each message in a file of its own: a
// Maildir (deliver_maildir.cc) or an MH folder (deliver_mh.cc). Nothing is
// ever visible half-written, so no lock is needed for the message itself:
// it is written under a name of this run's own that no reader looks at,
// flushed, and then given its place without replacing anything. The files
// of that name form that runs which never finished left are removed once
// nobody has used them for 36 hours.
#ifndef MSGLIFT_HANDOFF_DELIVER_FOLDER_H_
#define MSGLIFT_HANDOFF_DELIVER_FOLDER_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "handoff/copy.h"
#include "handoff/target_file.h"
#include "platform/host.h"

namespace msglift {

// Whether the mailbox path names a folder (a Maildir, an MH folder, or a
// folder that no mailbox can be), which DeliverToFolder takes instead of
// the mbox append.
bool NamesFolder(const Text& spoolFile);

// Delivers the message into the folder `spoolFile` by its form
// (folder_format.h), and deletes the companion file as the mbox hand-off
// does. A folder of no known form is refused with the mailbox line, and
// nothing is made in it. Expects the refusals of the mbox hand-off (long
// paths, the message under another name, the device namespace) to have
// passed.
void DeliverToFolder(const Text& messageFile, const Text& spoolFile);

// Where a delivery writes its message first: in `folder`, named `prefix`
// and a Maildir name of this run's own (maildir_name.h).
struct Staging {
  Staging(const Text& folder, std::string_view prefix);
  // Another name of the same length, its tiebreak drawn anew, where
  // something holds the name already.
  void Refresh();
  Text folder;
  std::string prefix;
  host::Stamp stamp;
  Text name;
  Text writing;
};

// Gives the file written at the staging name its place, once it is
// flushed and closed, and says where it went; a failure goes to
// `failures.target`, with nothing left at the place.
using Placement =
    std::function<Text(CopyFailures& failures, const TargetFile& file)>;

// The steps every such delivery shares: the refusal of a staging name too
// long for a channel, the message written there (without its first line
// when that is the mbox envelope line and `without_envelope` is set;
// nothing added; a name that something holds already is never taken over,
// `staging` gets a fresh one instead, as Dovecot's maildir_create_tmp
// does), `place`, the companion, the line of a failure, and, once
// delivered, the clean-up of the staging folder.
void DeliverIntoFolder(const Text& messageFile, const Text& spoolFile,
                       Staging& staging, bool without_envelope,
                       const Placement& place);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_DELIVER_FOLDER_H_
