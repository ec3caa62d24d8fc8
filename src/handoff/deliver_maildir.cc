#include "handoff/deliver_maildir.h"

#include "handoff/deliver_folder.h"
#include "platform/file_system.h"
#include "platform/names.h"

namespace msglift {

namespace {

// Moves the file from tmp/ into new/ under the same name and has the
// folder's entry on the disk: only then is the message delivered. A flush
// that fails takes the message out again, as an mbox append that could
// not be flushed is cut back.
Text MoveIntoNew(CopyFailures& failures, const TargetFile& file,
                 const Staging& staging, const Text& maildir) {
  Text delivered =
      host::InFolder(host::InFolder(maildir, "new"), staging.name);
  if (int error = Files().MoveWithoutReplace(staging.writing.c_str(),
                                             delivered.c_str());
      error != 0) {
    failures.target.Record(error);
    return Text();
  }
  // Taken out again, a message whose entry could not be flushed is not
  // delivered; one that cannot be taken out is, and said to be: a failure
  // line would have the user send it a second time.
  if (int error = Files().FlushFolderOf(delivered.c_str());
      error != 0 && Files().RemoveIfSame(delivered.c_str(), file.id()) == 0)
    failures.target.Record(error);
  return delivered;
}

}  // namespace

void DeliverToMaildir(const Text& messageFile, const Text& spoolFile) {
  Staging staging(host::InFolder(spoolFile, "tmp"), "");
  DeliverIntoFolder(messageFile, spoolFile, staging, true,
                    [&](CopyFailures& failures, const TargetFile& file) {
                      return MoveIntoNew(failures, file, staging, spoolFile);
                    });
}

}  // namespace msglift
