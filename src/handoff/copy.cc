#include "handoff/copy.h"

#include "console/console.h"

namespace msglift {

void CloseBoth(CopyFailures& failures) {
  // The message has been read by now: a failing close loses nothing.
  FailureSlot ignored;
  CloseChannel(kMessageChannel, ignored);
  CloseChannel(kTargetChannel, failures.target);
}

void Alert(const Text& line) {
  PrintLine(line);
  Beep();
  WaitKey();
}

bool RefuseLongPath(const Text& path, size_t limit) {
  if (path.size() <= limit) return false;
  Alert("Pfad zu lang: " + path);
  return true;
}

Text UnreadableLine(const Text& messageFile) {
  return "Scrivetone RFC-Mail: " + messageFile + " nicht lesbar!";
}

}  // namespace msglift
