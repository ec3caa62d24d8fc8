// The file a hand-off writes on the target channel, and all that this run
// made for it. After LLVM's ToolOutputFile: what the hand-off has not said
// to keep is undone when the object goes, and the same undo runs should
// the run end early (a signal on POSIX; Ctrl+C, Ctrl+Break or the console
// closing on Windows).
//
// Undone means: a file this run made is removed; a file that was there is
// cut back to the length it had, but only while its length is what this
// run's own writes left (a writer that takes no lock and appended
// meanwhile keeps its bytes: then nothing is cut); the journal goes once
// the file is back as it was; the lock file this run made goes always.
// Kept means: the file stays as written, and the companion index named at
// Keep() and the journal go.
//
// The early end reads one plain plan, which this object keeps true at
// every step; the hand-off only says what it does.
#ifndef MSGLIFT_HANDOFF_TARGET_FILE_H_
#define MSGLIFT_HANDOFF_TARGET_FILE_H_

#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "base/text.h"
#include "platform/file_system.h"
#include "platform/host.h"

namespace msglift {

class TargetFile {
 public:
  TargetFile() = default;
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Takes the lock file `lock` once, without waiting: 0, kHeldElsewhere, or
  // another error when no lock file can be made there.
  int Lock(const Text& lock);
  // Opens `path` on the target channel; 0 or the error.
  int Open(const Text& path, Opening opening);
  // Whether `path` still leads to the open file: a reader that rewrote the
  // mailbox and renamed the new one over it leaves this file nameless.
  bool StillAt(const Text& path) const;
  // Closes the file and gives up the lock before a new try; nothing has
  // been written.
  void Release();

  const FileId& id() const { return opened_.id; }
  // The length now, or -1 when it cannot be told.
  int64_t Length() const;
  // Cuts the file back to `length` before this run writes to it, as a
  // journal left by an earlier run asks; the undo then keeps that length.
  void CutBack(int64_t length, FailureSlot& slot);
  // From now on the journal `journal`, which this run wrote and holds open
  // on `handle`, is marked changed after each write, so that it is never
  // older than this run's last byte in the file; it is closed and goes with
  // the undo once the file is back as it was, or with Keep().
  void Journaled(const Text& journal, const FileId& journal_id,
                 FileHandle handle);

  // Writes `bytes`, in whole or not at all as far as an early end sees.
  void Write(std::string_view bytes, FailureSlot& slot);
  int64_t written() const { return written_; }
  // Whether the file is as long as its old bytes and this run's writes.
  bool Whole() const { return Length() == length_ + written_; }
  void Flush(FailureSlot& slot);

  // The file is complete: it stays. Deletes `companion` (none when empty)
  // and then the journal; an early end from here on finishes the same.
  void Keep(const Text& companion);
  // Closes the file. A file made by this run and not kept is still
  // removed after; one that was there can be cut back only before.
  void Close(FailureSlot& slot);
  // Undoes now what is not kept; false when the file could not be put back
  // (the journal then stays for the next run to repair from).
  bool Discard();

 private:
  void Unlock();
  void CloseJournal();

  OpenedFile opened_;
  bool open_ = false;
  bool kept_ = false;
  bool locked_ = false;
  Text lock_;
  int64_t length_ = 0;   // at the open, or after CutBack
  int64_t written_ = 0;
  FileHandle journal_ = 0;
  bool journal_open_ = false;
};

// What an early end runs first; handed to the platform at start-up. Safe
// in a signal handler.
void UndoEarlyEnd();

// Runs `step` with the early end held off, for a step that changes what
// there is to undo.
template <typename Step>
void Uninterrupted(Step&& step) {
  host::HoldEarlyEnd();
  step();
  host::ReleaseEarlyEnd();
}

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_TARGET_FILE_H_
