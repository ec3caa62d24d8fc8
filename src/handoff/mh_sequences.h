// An MH folder's public sequences, as nmh keeps them in `.mh_sequences`:
// a line a sequence, its name, ":" and its numbers and ranges ("unseen:
// 1-5 7"), a long one folded onto lines that begin with white space. nmh
// rewrites the file in place under its lock (an fcntl lock on the file
// itself, nmh's default "datalocking"), so a change is made in place too,
// under the same lock: a new file renamed over it would lose the change of
// an nmh program that already waits for the lock on the old one.
//
// So that a change ended half-way (kill -9, a power cut) is never left, it
// is journaled: `.mh_sequences.jnl` holds the bytes before and after, is
// put on the disk before the first byte changes, and goes once the file is
// on the disk. The next run that takes the sequences judges from the bytes
// alone: the change whole or not begun, the journal goes; a file that is
// the old bytes overwritten in part by the new ones gets the new ones
// whole; anything else is another program's since, and is kept.
//
// 0  16  "msglift mh seqs\n"
// 16  8  the length of the bytes before
// 24  8  the length of the bytes after
// 32  4  the checksum of both (journal.h)
// 36  4  the checksum of bytes 0 to 35
// 40     the bytes before, then the bytes after
#ifndef MSGLIFT_HANDOFF_MH_SEQUENCES_H_
#define MSGLIFT_HANDOFF_MH_SEQUENCES_H_

#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "platform/file_system.h"

namespace msglift {

// The bytes of `sequences` with `number` added to the sequence `name`:
// the range or number that ends the sequence widened when it reaches up
// to `number`, else the number put at its end; a sequence that is not
// there gets a line of its own at the end. Never shorter than
// `sequences`, so a change never needs a cut; `sequences` itself where
// the number is in the sequence already.
Text WithNumberAdded(std::string_view sequences, std::string_view name,
                     uint64_t number);

// The journal of a change from `before` to `after`.
Text EncodeChange(std::string_view before, std::string_view after);

enum class ChangeKind {
  kWhole,    // `before` and `after` hold the change
  kTorn,     // the start of a journal whose writing never got through
  kForeign,  // not this tool's journal
};
ChangeKind DecodeChange(std::string_view journal, Text* before, Text* after);

// Whether `now` is `before` overwritten in part by `after` from its start
// on, as a write stopped part way or a power cut leaves it: each byte
// either's, or a zero where the length reached the disk before the bytes.
bool PartlyChanged(std::string_view now, std::string_view before,
                   std::string_view after);

// The sequences of one MH folder, taken for one change.
class Sequences {
 public:
  explicit Sequences(const Text& folder);
  ~Sequences();
  Sequences(const Sequences&) = delete;
  Sequences& operator=(const Sequences&) = delete;

  // Opens the file with its lock, waiting for it as for a held mailbox,
  // and settles what a change that an earlier run left half-way asks for.
  // False where nothing is to be changed: no file there, one that is not
  // this user's own regular file (a link too), one held past the wait, or
  // a journal there that is not this tool's.
  bool Take();
  // Journals the change that adds `number` to the sequence `name`: the
  // journal's bytes on the disk, its folder's entry not yet. The caller
  // flushes the folder before Commit(), with the entry of the message's
  // number, so that one flush serves both. The journal of an earlier
  // Prepare() goes first. False where there is nothing to change, or no
  // journal could be written (none is there then).
  bool Prepare(std::string_view name, uint64_t number);
  // Makes the prepared change, and removes its journal once the file is on
  // the disk. Whatever fails, the file is left as it was or whole, or the
  // journal stays for the next run.
  void Commit();
  // Removes the prepared journal, as does the end of the object: the change
  // is not to be made.
  void Abandon();

 private:
  bool Read(Text* bytes) const;
  bool Settle();
  bool WriteJournal();
  bool Change(std::string_view before, std::string_view after) const;

  Text path_, journal_;
  OpenedFile file_;
  bool open_ = false;
  bool prepared_ = false;
  Text before_, after_;
  FileId journal_id_;
};

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_MH_SEQUENCES_H_
