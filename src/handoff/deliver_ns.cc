#include "handoff/copy.h"
#include "handoff/deliver.h"
#include "platform/file_system.h"

namespace msglift {

namespace {

// The companion name is kept in a 255-byte buffer with its terminating zero,
// so the mailbox path may leave room for ".snm".
constexpr size_t kMaxMailboxPath = 250;

Text Unchanged(const Text& chunk) { return chunk; }

// Appends the message after the mailbox's last byte. On any failure the
// mailbox is cut back to the length it had, so it never holds half a
// message.
void AppendMessage(CopyFailures& failures) {
  int64_t length = ChannelLength(kTargetChannel, failures.target);
  if (failures.target.failed()) return;
  // Never write anywhere but after the last byte.
  SeekChannel(kTargetChannel, length + 1, failures.target);
  if (failures.target.failed()) return;
  CopyMessage(failures, Unchanged);
  if (!failures.any()) return;
  FailureSlot rollback;
  SeekChannel(kTargetChannel, length + 1, rollback);
  CutChannel(kTargetChannel, rollback);
}

}  // namespace

void DeliverToNS(const Text& messageFile, const Text& spoolFile) {
  if (RefuseLongPath(messageFile, kMaxChannelPath) ||
      RefuseLongPath(spoolFile, kMaxMailboxPath))
    return;
  const Text companion = spoolFile + ".snm";

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  OpenChannel(spoolFile, kTargetChannel, failures.target);
  if (!failures.target.failed()) AppendMessage(failures);
  CloseBoth(failures);

  // The reader's index stays valid while the mailbox is unchanged.
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  Files().Remove(companion.c_str());
  if (failures.target.failed())
    Alert("Die Mailbox " + spoolFile + " konnte nicht beschrieben werden!");
}

}  // namespace msglift
