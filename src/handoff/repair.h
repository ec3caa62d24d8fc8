// The repair of a mailbox from the journal a run left that something ended
// before it was done: judged from the mailbox's bytes against the
// journal's checksums alone, never from a clock, a time stamp or a device
// number. Whatever another program wrote is kept.
#ifndef MSGLIFT_HANDOFF_REPAIR_H_
#define MSGLIFT_HANDOFF_REPAIR_H_

#include <cstdint>

#include "base/text.h"
#include "handoff/journal.h"
#include "handoff/target_file.h"

namespace msglift {

enum class Verdict {
  kWhole,      // the message is all there: it stays, the companion goes
  kNotOurs,    // nothing at the journal's place is the run's: touch nothing
  kUncertain,  // bytes that start no message follow a fragment: nothing is
               // taken away, and the mailbox ends with an empty line
  kCut,        // the mailbox ends within the run's bytes: cut back to `to`
  kMove,       // another program's bytes [from, end) follow the fragment:
               // moved down to `to`
  kRedoMove,   // the journal's last move was under way: finish it
  kMoveDone,   // the journal's last move is through
};

struct Judgement {
  Verdict verdict = Verdict::kNotOurs;
  uint64_t to = 0, from = 0, end = 0;
};

// What the live journal `journal` asks of the mailbox `mailbox`.
Judgement Judge(const ParsedJournal& journal, const ByteSource& mailbox);

enum class Repair {
  kDone,     // no journal, or the mailbox is repaired and the journal gone
  kHeld,     // a journal that cannot be read or settled now: try again
  kRefused,  // not this tool's journal, or no plain file: touch nothing
  // Another user's journal whose owner may not write the mailbox, or one
  // this user may not read: touch nothing.
  kStranger,
  kUnreadable,
};

// With the mailbox open and locked: repairs it from the journal `journal`
// that an unfinished run left; the companion `companion` goes where the
// message turns out whole.
Repair RepairFromJournal(TargetFile& mailbox, const Text& journal,
                         const Text& companion);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_REPAIR_H_
