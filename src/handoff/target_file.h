// The file a hand-off writes, and all that this run made for it. After
// LLVM's ToolOutputFile: what the hand-off has not said to keep is undone
// when the object goes, and the same undo runs should the run end early
// (early_end.h says what undone and kept mean).
//
// A target file owns its file's handle, its append and where the append
// is, and reports each step that changes what there is to undo to the
// early end's plan. One target file is live at a time: a second one, made
// while another is live, is refused by the plan and opens nothing
// (kChannelInUse).
#ifndef MSGLIFT_HANDOFF_TARGET_FILE_H_
#define MSGLIFT_HANDOFF_TARGET_FILE_H_

#include <cstdint>
#include <string_view>

#include "base/expected.h"
#include "base/failure.h"
#include "base/text.h"
#include "handoff/byte_source.h"
#include "handoff/early_end.h"
#include "handoff/journal.h"
#include "handoff/journal_writing.h"
#include "platform/file_system.h"

namespace msglift {

class TargetFile {
 public:
  TargetFile();
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Takes the lock file `lock` once, without waiting, beside those already
  // taken (kMostLocks at most): kHeldElsewhere, or another error when no
  // lock file can be made there.
  Error Lock(const Text& lock);
  // Marks the lock files taken as still in use (FileSystem::TouchName).
  void TouchLocks();
  // Opens `path`, a name a channel takes (kBadName for one it does not),
  // held against other programs while it is open. Nothing is undone yet
  // but the removal of a file this open made.
  Error Open(const Text& path, Opening opening);
  // Whether `path` still leads to the open file: a reader that rewrote the
  // mailbox and renamed the new one over it leaves this file nameless.
  bool StillAt(const Text& path) const;
  // Closes the file and gives up the lock before a new try; nothing has
  // been written.
  void Release();

  FileHandle handle() const { return handle_; }
  const FileId& id() const { return id_; }
  Expected<uint64_t> Length() const;
  // The open file's bytes.
  FileBytes bytes() const;
  // What the append that BeginAppend began writes.
  const AppendSection& append() const { return append_; }

  // A repair's own changes, before the append: safe from a crash by the
  // journal they follow, so never undone.
  Error WriteAt(uint64_t offset, std::string_view bytes);
  // Ends the file at `length` and flushes it.
  Error CutTo(uint64_t length);

  // From here on the undo puts the file back to its length now, which is
  // `append`'s old length, and every write must bring the bytes that the
  // append's record names: its journal (JournalAt) or, where none can be
  // made, the record held (HoldRecord). Fails, with nothing written, when
  // the file cannot be written at its end.
  Error BeginAppend(AppendSection append);
  // Writes the journal of the append begun at `journal`, the checksums of
  // its pieces taken from `message` as it goes, and puts it on the disk
  // with its folder entry; it stays open while the append runs, and the
  // checks read the checksums back from it. kWithout where no file can be
  // made there (and for an empty name). Fails, with nothing written, when
  // the journal was made but cannot be written or flushed (a full disk),
  // or with kMessageUnreadable when the message cannot be read.
  Expected<Journaling> JournalAt(const Text& journal, const ByteSource& message);
  // Where no journal can be made at all: the record of the append taken
  // from `message` and held in memory instead. kMessageUnreadable when the
  // message cannot be read.
  Error HoldRecord(const ByteSource& message);
  // Writes `bytes`, in whole or not at all as far as an early end sees. A
  // journaled append refuses bytes other than the journal names
  // (kNotJournaled).
  void Write(std::string_view bytes, FailureSlot& slot);
  uint64_t written() const;
  // Whether the journaled append is at its place in the file now, whatever
  // else another program appended after it: each of its writes' first
  // pieces there (kMixedIn where one is not; what this tells, and what not,
  // is beside the code), or the error of a read that failed.
  Error Whole() const;
  void Flush(FailureSlot& slot);

  // The file is complete: it stays. Deletes `companion` (none when empty),
  // flushes its folder, then removes the journal; an early end from here
  // on finishes the same.
  void Keep(const Text& companion);
  // Closes the file; closing a closed one does nothing. A file made by
  // this run and not kept is still removed after; one that was there can
  // be cut back only before.
  void Close(FailureSlot& slot);
  // Undoes now what is not kept; false when the file could not be put back
  // (the journal then stays for the next run to repair from).
  bool Discard();

 private:
  // Where the checks of the writes find the checksums.
  const PieceSums& Sums() const;
  // Lets go of the handle for the undo's removal.
  static void CloseForUndo(void* self);

  bool live_ = false;  // the plan took this one
  bool open_ = false;
  FileHandle handle_ = 0;
  FileId id_;
  AppendSection append_;  // the plan points to it
  bool appending_ = false;  // BeginAppend began `append_`
  bool held_ = false;       // its checksums are held in `append_`
  FileBytes journal_bytes_{0};
  JournalSums sums_;  // the journal's, a block at a time
  mutable HeldSums held_sums_;
};

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_TARGET_FILE_H_
