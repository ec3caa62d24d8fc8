// The journal of this run's append, made and written before the append's
// first byte (journal.h has its format, design.md the order of its writes
// and flushes).
#ifndef MSGLIFT_HANDOFF_JOURNAL_WRITING_H_
#define MSGLIFT_HANDOFF_JOURNAL_WRITING_H_

#include "base/expected.h"
#include "base/text.h"
#include "handoff/byte_source.h"
#include "handoff/journal.h"
#include "platform/file_system.h"

namespace msglift {

// What became of the journal an append asked for.
enum class Journaling {
  kWritten,
  kWithout,  // no journal can be made here: the append goes on without
  kRefused,  // something else is at the journal's name
};

// Makes the journal `journal` of `append` into the file open as `target`,
// the checksums of its pieces taken from `message` as it goes, and puts it
// on the disk with its folder entry; its handle, in `*made`, stays open
// (the plan holds it: early_end.h) while the append runs, for the checks
// that read the checksums back. kWithout where no file can be made there;
// kRefused where something else is at its name. Fails, with nothing
// written, when the journal was made but cannot be written or flushed (a
// full disk), or with kMessageUnreadable when the message cannot be read.
Expected<Journaling> MakeJournal(const Text& journal, FileHandle target,
                                 const AppendSection& append,
                                 const ByteSource& message, FileHandle* made);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_JOURNAL_WRITING_H_
