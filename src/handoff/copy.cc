#include "handoff/copy.h"

namespace msglift {

void CloseBoth(CopyFailures& failures) {
  // The message has been read by now: a failing close loses nothing.
  FailureSlot ignored;
  CloseChannel(kMessageChannel, ignored);
  Uninterrupted([&] {
    if (failures.any()) UndoNow();
    CloseChannel(kTargetChannel, failures.closing);
    UndoFileClosed();
    if (failures.any() || failures.closing.failed()) UndoNow();
  });
}

}  // namespace msglift
