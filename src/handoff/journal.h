// The mailbox's journal, after a database's rollback journal: written and
// put on the disk before the first byte of a message is appended, and
// removed once the mailbox is complete, so that the next run can repair a
// mailbox whose append was ended by anything at all (kill -9, a crash, a
// power cut).
//
// It is one line, "msglift journal <volume> <index> <old> <complete>" and
// an LF: the mailbox's identity, its length before the append and its
// length once the append is complete, in decimal.
#ifndef MSGLIFT_HANDOFF_JOURNAL_H_
#define MSGLIFT_HANDOFF_JOURNAL_H_

#include <cstdint>

#include "base/text.h"
#include "handoff/target_file.h"

namespace msglift {

// The journal's name beside the mailbox, as long as the companion's.
Text JournalOf(const Text& mailbox);

enum class Repair {
  kDone,       // no journal, or the mailbox is repaired and the journal gone
  kUnsettled,  // a journal this run cannot read or remove: touch nothing
};

// With the mailbox `name` open and locked: repairs it from a journal that
// an unfinished run left. A mailbox still that file, between its old and
// its complete length, and changed no later than the journal was last
// marked, is cut back to the old one; one of exactly the complete length
// stays, and its companion goes; anything else is left as it is, another
// program's bytes after the fragment above all. Then the journal goes.
Repair RepairFromJournal(TargetFile& mailbox, const Text& name,
                         const Text& journal, const Text& companion);

enum class Journaling {
  kWritten,
  kWithout,  // no journal can be made here: the append goes on without
  kRefused,  // something else is at the journal's name
};

// Writes the journal of an append that makes the mailbox `complete` bytes
// long, on the disk with its folder entry.
Journaling WriteJournal(TargetFile& mailbox, const Text& journal,
                        int64_t complete);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_JOURNAL_H_
