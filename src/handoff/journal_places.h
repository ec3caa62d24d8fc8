// Where the journals of a mailbox lie, and which of them a run may act on.
//
// A journal lies beside the file the mailbox name leads to
// (`<mailbox>.jnl`, JournalOf), where every program, every build and every
// user that shares the mailbox finds it. Where none can be made there (a
// mail spool that the user may not write), and for a file of several names
// (hard links), it lies in the user's state folder (host::StateFolder),
// named by the file's index, which every name of the file shares:
// `<index>-<old length>-<checksum>.jnl`. The index tells a file only within
// its file system, and no device number survives a reboot, so a journal
// there is another file's until the mailbox's bytes prove it this one's:
// its length reaches the old length the name gives, and the bytes before
// it (the last 512, or all of a shorter mailbox) have the checksum the
// name gives. A journal that proves nothing is left as it is, for the file
// it may belong to.
#ifndef MSGLIFT_HANDOFF_JOURNAL_PLACES_H_
#define MSGLIFT_HANDOFF_JOURNAL_PLACES_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/text.h"
#include "handoff/journal.h"
#include "platform/file_system.h"

namespace msglift {

// What the name of a journal in the state folder says of its mailbox.
struct StateName {
  uint64_t index = 0;  // the file's index (its inode on POSIX)
  uint64_t old = 0;    // its length before the append
  uint32_t before = 0; // the checksum of the bytes before that
};

// The journal's name for `name` (its last part alone), and back: false for
// a name of any other form.
Text StateJournalName(const StateName& name);
bool ReadStateJournalName(std::string_view entry, StateName* name);

// The checksum of the bytes of `mailbox` before `old`: its last 512, or
// all there are. False when they cannot be read.
bool ChecksumBefore(const ByteSource& mailbox, uint64_t old, uint32_t* sum);

// The journals in the state folder `folder` whose mailbox the open file
// whose index is `index`, `length` bytes long, with the bytes `mailbox`,
// proves itself to be, the latest append first (a run that missed a
// journal beside a name wrote its own after it). None is an empty list; a
// mailbox that cannot be read proves nothing yet, and a folder that
// cannot be searched through hides what it holds: kRepairUnsettled.
// Where `unproven` is given, it gets the others named by that index: a
// reader or a delivery agent that rewrote the mail before a journal's old
// length (Dovecot's X-IMAPbase, mutt's status lines) changed the bytes its
// name proves by, and only the fragment's own bytes can tell it this
// mailbox's then (RepairFromJournal's Proof::kByFragment).
Expected<std::vector<Text>> ProvenStateJournals(const Text& folder,
                                                uint64_t index, uint64_t length,
                                                const ByteSource& mailbox,
                                                std::vector<Text>* unproven = nullptr);

// The journal of this run's append at `old` to the open file whose index
// is `index`, in the state folder `folder`, which is made where it is
// missing: empty where there is no such folder or it cannot be made.
Text StateJournalOf(const Text& folder, uint64_t index, uint64_t old,
                    const ByteSource& mailbox);

// Opens the journal `journal` as a repair may act on it: a regular file,
// never through a link, this user's own or left by a run of a user who
// could write the open mailbox `mailbox` all the same (kStranger
// otherwise; the answers of a kPlainFileOnly open besides).
int OpenJournal(const Text& journal, FileHandle mailbox, OpenedFile* file);

// Every name that the file `id` has in the folder of `path` (hard links,
// not symbolic ones), `path` among them, in byte order; at most `most`,
// `path` always. Only `path` where the folder cannot be searched.
std::vector<Text> NamesInFolder(const Text& path, const FileId& id,
                                size_t most);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_JOURNAL_PLACES_H_
