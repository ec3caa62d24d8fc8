// What a hand-off undoes when the run is ended before it is through: by a
// signal on POSIX; by Ctrl+C, Ctrl+Break or the console window closing on
// Windows. A mailbox is cut back to the length it had, a spool file this
// run created is removed, and once a mailbox is complete its companion
// file still goes.
//
// The undo runs in a signal handler or on a thread of its own, so the plan
// holds plain values and the undo makes only calls that are safe there.
// Each hand-off keeps the plan true to the state of its files at every
// step; steps that change the target run Uninterrupted, so that the undo
// never acts on a file half-way through a write.
#ifndef MSGLIFT_HANDOFF_EARLY_END_H_
#define MSGLIFT_HANDOFF_EARLY_END_H_

#include <cstdint>

#include "base/text.h"
#include "handoff/channels.h"
#include "platform/host.h"

namespace msglift {

// An early end cuts the file on `channel` back to `length` bytes.
void UndoByCut(FileChannel channel, int64_t length);

// An early end removes `path`, the file on `channel`, if the name still
// stands for that file.
void UndoByRemoval(FileChannel channel, const Text& path);

// The file of the plan has been closed: the undo must not touch its handle.
void UndoFileClosed();

// The target is complete; an early end deletes `companion` alone.
void UndoByDeleting(const Text& companion);

void NothingToUndo();

// Carries out the plan now, for a hand-off that failed, and clears it.
void UndoNow();

// What an early end runs first; handed to the platform at start-up.
void UndoEarlyEnd();

template <typename Step>
void Uninterrupted(Step&& step) {
  host::HoldEarlyEnd();
  step();
  host::ReleaseEarlyEnd();
}

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_EARLY_END_H_
