#include "handoff/copy.h"

namespace msglift {

void CloseBoth(CopyFailures& failures) {
  // The message has been read by now: a failing close loses nothing.
  FailureSlot ignored;
  CloseChannel(kMessageChannel, ignored);
  Uninterrupted([&] {
    CloseChannel(kTargetChannel, failures.target);
    UndoFileClosed();
  });
}

}  // namespace msglift
