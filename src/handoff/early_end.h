// The early end: what a run ended early (a signal on POSIX; Ctrl+C,
// Ctrl+Break or the console closing on Windows) undoes, and the one plan
// it reads to know what there is to undo.
//
// Undone means: a file this run made is removed, and a file that was there
// is cut back to the length it had before this run's append and flushed;
// each only while the bytes from the end of this run's last whole write to
// the file's end are this run's (a writer that takes no lock and appended
// meanwhile keeps its bytes: then nothing is cut, and the journal stays for
// the next run to repair from). The journal goes once the file is back as
// it was; the lock file this run made goes always.
// Kept means: the file stays as written, the companion index named at
// the keeping goes and its folder is flushed, and then the journal goes.
//
// The plan is the whole truth about what there is to undo. Only the live
// target file (target_file.h) changes it, one reported step at a time,
// each step that changes what there is to undo under Uninterrupted. The
// plan serves one target file at a time: a second one is refused while one
// is live. The target's handle is the target file's; the plan holds it
// only to read, cut and, at an early end, close it.
#ifndef MSGLIFT_HANDOFF_EARLY_END_H_
#define MSGLIFT_HANDOFF_EARLY_END_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/text.h"
#include "handoff/journal.h"
#include "platform/file_system.h"
#include "platform/host.h"

namespace msglift {

// The most lock files one target takes: a mailbox's, beside each of its
// names in its folder.
inline constexpr size_t kMostLocks = 8;

// What the undo does with the target's file. The moves between stages are
// checked (a move the table below does not hold is refused, and stops a
// debug build):
//
//   kNoTarget -> kClean                    a target file begins
//   kClean    -> kRemove                   it made its file
//   kClean    -> kCutBack                  an append begins, or it made a
//                                          file whose name does not fit
//   kClean, kRemove, kCutBack -> kKept     kept
//   kRemove, kCutBack, kKept -> kClean     undone, or let go before a new try
//   kClean    -> kNoTarget                 the target file goes
enum class Stage {
  kNoTarget,  // no target file is live
  kClean,     // nothing of this run's in the target's file to undo
  kRemove,    // the file this run made: removed
  kCutBack,   // cut back to the length it had before this run's writes
  kKept,      // the file stays; the keeping finishes at an early end too
};

// The live target file's side of the plan. None is safe in a signal
// handler; each is called by the program alone.
namespace plan {

// Takes the plan for a new target file: false while another is live.
[[nodiscard]] bool Begin();
// Gives the plan up: nothing of the target file stays in it.
void End();
Stage stage();

// Takes the lock file `lock` once, without waiting, beside those already
// taken (kMostLocks at most): kHeldElsewhere, or another error when no
// lock file can be made there.
Error Lock(const Text& lock);
// Marks the lock files taken as still in use (FileSystem::TouchName).
void TouchLocks();
// Gives the lock files up, the last taken first.
void Unlock();

// The target's file was opened; `file` says whether the open made it.
void Opened(const OpenedFile& file);
// The target file closed its handle.
void Closed();
// Nothing is undone any more: the target file lets go of its file before
// a new try, nothing written.
void Released();

// From here on the undo puts the file back to its length now,
// `append`'s old length, and every write must bring the bytes that the
// append's record names. `append` lives as long as the plan knows it.
void AppendBegun(const AppendSection* append);
// The append's checksums are the record `sums` held in memory.
void RecordHeld(const std::vector<uint32_t>* sums);
// The journal `path` was made (`file`): the plan knows it from the moment
// it exists, so an early end never leaves one that this run made for an
// append that never began: the caller makes it and reports it in one step
// under Uninterrupted. False where its name does not fit the plan.
bool JournalMade(const Text& path, const OpenedFile& file);
// Lets go of the journal's file, and removes the journal where `remove`.
void LetGoOfJournal(bool remove);

// The end of this run's last whole write.
uint64_t WriteEnd();
// The length the undo puts back.
uint64_t Start();
// A write of `bytes` begins at WriteEnd(); WriteDone once it got through,
// WriteFailed when it did not.
void WriteBegins(std::string_view bytes);
void WriteDone();
void WriteFailed();

// The file is complete: it stays. Deletes `companion` (none when empty),
// flushes its folder, then removes the journal.
void Keep(const Text& companion);
// Undoes now what is not kept, `close` letting go of the target's handle
// (called with `owner`) where the file must be closed to go; false when
// the file could not be put back (the journal then stays for the next run
// to repair from).
bool Discard(void (*close)(void* owner), void* owner);

}  // namespace plan

// What an early end runs first; handed to the platform at start-up. After
// a `fault` (a memory fault, an abort) only the lock file goes. Safe in a
// signal handler.
void UndoEarlyEnd(bool fault);

// Deletes the companion index `path` and puts its folder on the disk.
// Safe in a signal handler.
void DeleteCompanion(const char* path);

// Runs `step` with the early end held off, for a step that changes what
// there is to undo.
template <typename Step>
void Uninterrupted(Step&& step) {
  host::HoldEarlyEnd();
  step();
  host::ReleaseEarlyEnd();
}

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_EARLY_END_H_
