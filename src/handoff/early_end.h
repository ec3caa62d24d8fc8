// What a hand-off undoes when the run is ended before it is through: by a
// signal on POSIX; by Ctrl+C, Ctrl+Break or the console window closing on
// Windows. A mailbox is cut back to the length it had, a file this run
// created is removed, and once a mailbox is complete its companion file
// still goes.
//
// The undo runs in a signal handler or on a thread of its own, so the plan
// holds plain values and the undo makes only calls that are safe there.
// Each hand-off keeps the plan true to the state of its files: a step that
// changes what there is to undo (an open, the plan itself, the companion's
// deletion) runs Uninterrupted, and a write runs WhileWriting, so that the
// undo never acts on a file half-way through.
#ifndef MSGLIFT_HANDOFF_EARLY_END_H_
#define MSGLIFT_HANDOFF_EARLY_END_H_

#include <cstdint>

#include "base/failure.h"
#include "base/text.h"
#include "platform/host.h"

namespace msglift {

// An early end cuts the file on `channel` back to `length` bytes.
void UndoByCut(FileChannel channel, int64_t length);

// An early end removes `path`, the file this run created on `channel`, if
// the name still stands for that file.
void UndoByRemoval(FileChannel channel, const Text& path);

// The file of the plan has been closed: the undo must not touch its handle.
void UndoFileClosed();

// The target is complete; an early end deletes `companion` alone.
void UndoByDeleting(const Text& companion);

void NothingToUndo();

// For a hand-off that failed: carries out what of the plan can be done now
// and clears it. A cut needs the file open, a removal needs it closed, so
// the hand-off calls this before and after closing its target.
void UndoNow();

// What an early end runs first; handed to the platform at start-up.
void UndoEarlyEnd();

template <typename Step>
void Uninterrupted(Step&& step) {
  host::HoldEarlyEnd();
  step();
  host::ReleaseEarlyEnd();
}

// A write is whole before an early end undoes it.
template <typename Step>
void WhileWriting(Step&& step) {
  if (host::UndoRunsBesideTheProgram())
    Uninterrupted(step);
  else
    step();
}

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_EARLY_END_H_
