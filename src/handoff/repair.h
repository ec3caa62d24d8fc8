// The repair of a mailbox from the journal a run left that something ended
// before it was done: judged from the mailbox's bytes against the
// journal's checksums alone, never from a clock, a time stamp or a device
// number. Whatever another program wrote is kept, and a call that fails is
// never taken for a verdict: the journal then stays for another try.
#ifndef MSGLIFT_HANDOFF_REPAIR_H_
#define MSGLIFT_HANDOFF_REPAIR_H_

#include <cstdint>

#include "base/expected.h"
#include "base/text.h"
#include "handoff/journal.h"
#include "handoff/target_file.h"

namespace msglift {

enum class Verdict {
  kWhole,      // the message is all there: it stays, the companion goes
  kNotThere,   // the run's bytes are not at the journal's place: touch nothing
  kUncertain,  // bytes that start no message follow a fragment: nothing is
               // taken away, and the mailbox ends with an empty line
  kCut,        // the mailbox ends within the run's bytes: cut back to `to`
  kMove,       // another program's bytes [from, end) follow the fragment:
               // moved down to `to`
  kLeadOnly,   // of the run's bytes only the LF before the message is
               // there, and another program's message follows it: it stays
  kRedoMove,   // the journal's move is under way: finish it
  kMoveDone,   // the journal's move is through
};

struct Judgement {
  Verdict verdict = Verdict::kNotThere;
  uint64_t to = 0, from = 0, end = 0;
};

// What the live journal `journal`, read from `file`, asks of the mailbox
// `mailbox`; an error when a read failed, which judges nothing.
Expected<Judgement> Judge(const ParsedJournal& journal, const ByteSource& file,
                          const ByteSource& mailbox);

// What tells that a journal is the mailbox's: its place (beside the
// mailbox) or its name in the state folder (kByName); or, for one in the
// state folder whose name the mailbox's bytes no longer prove, the run's
// own bytes found in the mailbox (kByFragment). A journal that only its
// fragment can prove is acted on only where the judgement found the
// fragment: otherwise it stays untouched, for the file of its index on
// another file system, and holds nothing up.
enum class Proof { kByName, kByFragment };

// With the mailbox open and locked: repairs it from the journal `journal`
// that an unfinished run left; the companion `companion` goes where the
// message turns out whole. Success where there is no journal, or the
// mailbox is repaired and the journal gone; kRepairUnsettled for a journal
// that cannot be read or settled now (try again); and, touching nothing,
// kForeignJournal for one that is not this tool's or no plain file,
// kStranger for another user's whose owner may not write the mailbox,
// kUnreadable for one this user may not read.
Error RepairFromJournal(TargetFile& mailbox, const Text& journal,
                         const Text& companion, Proof proof = Proof::kByName);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_REPAIR_H_
