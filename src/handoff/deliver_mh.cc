#include "handoff/deliver_mh.h"

#include <string>

#include "handoff/deliver_folder.h"
#include "handoff/folder_format.h"
#include "handoff/mh_sequences.h"
#include "platform/file_system.h"
#include "platform/names.h"

namespace msglift {

namespace {

// nmh's programs, exmh and mh-e mark a new message so.
constexpr std::string_view kUnseen = "unseen";

// Gives the staged file the next free number and has the folder's entry
// on the disk: only then is the message delivered. A flush that fails
// takes the message out again, as a Maildir delivery does. The change that
// marks the number unseen is journaled before the move, so that the one
// flush of the folder puts the journal's entry on the disk too, and made
// after it.
Text Number(CopyFailures& failures, const TargetFile& file,
            const Staging& staging, Sequences& sequences) {
  uint64_t number = 0;
  if (!HighestNumber(staging.folder, &number)) {
    failures.target.Record(kNotOpen);
    return Text();
  }
  Text delivered;
  int error = kNameTaken;
  while (error == kNameTaken) {
    if (++number > kLargestNumber) error = kNoNumberLeft;
    if (error == kNoNumberLeft) break;
    sequences.Prepare(kUnseen, number);
    delivered = host::InFolder(staging.folder, std::to_string(number));
    error = Files().MoveWithoutReplace(staging.writing.c_str(), delivered.c_str());
  }
  // As in a Maildir: a message whose entry could not be flushed is taken
  // out again, and one that cannot be taken out is delivered.
  if (error == 0) {
    error = Files().FlushFolderOf(delivered.c_str());
    if (error != 0 && Files().RemoveIfSame(delivered.c_str(), file.id()) != 0) error = 0;
  }
  if (error != 0) {
    sequences.Abandon();
    failures.target.Record(error);
    return Text();
  }
  sequences.Commit();
  return delivered;
}

}  // namespace

void DeliverToMh(const Text& messageFile, const Text& spoolFile) {
  Staging staging(spoolFile, ".");
  DeliverIntoFolder(messageFile, spoolFile, staging, false,
                    [&](CopyFailures& failures, const TargetFile& file) {
                      // Without their lock (none there, or held past the
                      // wait) the move still replaces nothing.
                      Sequences sequences(spoolFile);
                      sequences.Take();
                      return Number(failures, file, staging, sequences);
                    });
}

}  // namespace msglift
