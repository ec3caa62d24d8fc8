#include "handoff/copy.h"
#include "handoff/deliver.h"
#include "handoff/early_end.h"
#include "handoff/tell_user.h"
#include "platform/file_system.h"

namespace msglift {

namespace {

// The companion name is kept in a 255-byte buffer with its terminating zero,
// so the mailbox path may leave room for ".snm".
constexpr size_t kMaxMailboxPath = 250;

const Text& Unchanged(const Text& chunk) { return chunk; }

Text MailboxLine(const Text& spoolFile) {
  return "Die Mailbox " + spoolFile + " konnte nicht beschrieben werden!";
}

// Appends the message after the mailbox's last byte and flushes it, since
// the host may delete its message file as soon as the run is over. On any
// failure, and on an early end, the mailbox is cut back to the length it
// had, so it never holds half a message.
void AppendMessage(CopyFailures& failures) {
  int64_t length = ChannelLength(kTargetChannel, failures.target);
  if (failures.target.failed()) return;
  // Never write anywhere but after the last byte.
  SeekChannel(kTargetChannel, length + 1, failures.target);
  if (failures.target.failed()) return;
  UndoByCut(kTargetChannel, length);
  CopyMessage(failures, Unchanged);
  if (!failures.any())
    Uninterrupted([&] { FlushChannel(kTargetChannel, failures.target); });
  if (failures.any()) UndoNow();
}

}  // namespace

void DeliverToNS(const Text& messageFile, const Text& spoolFile) {
  if (RefuseLongPath(messageFile, kMaxChannelPath) ||
      RefuseLongPath(spoolFile, kMaxMailboxPath) ||
      RefuseSameFile(messageFile, spoolFile))
    return;
  const Text companion = spoolFile + ".snm";

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  OpenChannel(spoolFile, kTargetChannel, failures.target);
  if (!failures.target.failed()) AppendMessage(failures);
  // From here the mailbox is complete or as it was; an early end still
  // deletes the index of a changed mailbox.
  if (!failures.any()) UndoByDeleting(companion);
  CloseBoth(failures);

  // The reader's index stays valid while the mailbox is unchanged.
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  Files().Remove(companion.c_str());
  NothingToUndo();
  if (failures.target.failed()) Alert(MailboxLine(spoolFile));
}

}  // namespace msglift
