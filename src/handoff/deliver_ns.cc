#include "handoff/copy.h"
#include "handoff/deliver.h"
#include "handoff/early_end.h"
#include "handoff/tell_user.h"
#include "platform/file_system.h"
#include "platform/names.h"

namespace msglift {

namespace {

// The companion name is kept in a 255-byte buffer with its terminating zero,
// so the mailbox path may leave room for ".snm".
constexpr size_t kMaxMailboxPath = 250;

std::string_view Unchanged(std::string_view chunk) { return chunk; }

Text MailboxLine(const Text& spoolFile) {
  return "Die Mailbox " + spoolFile + " konnte nicht beschrieben werden!";
}

// Opens the mailbox and plans its undo: a mailbox this run created goes
// again, one it found is cut back to the length it had.
void OpenMailbox(CopyFailures& failures, const Text& spoolFile) {
  Uninterrupted([&] {
    OpenChannel(spoolFile, kTargetChannel, failures.target);
    if (failures.target.failed()) return;
    int64_t length = ChannelLength(kTargetChannel, failures.target);
    if (failures.target.failed()) return;
    // Never write anywhere but after the last byte.
    SeekChannel(kTargetChannel, length + 1, failures.target);
    if (failures.target.failed()) return;
    OpenedFile mailbox;
    ChannelFile(kTargetChannel, &mailbox);
    if (mailbox.created)
      UndoByRemoval(kTargetChannel, spoolFile);
    else
      UndoByCut(kTargetChannel, length);
  });
}

// Appends the message after the mailbox's last byte and flushes it, since
// the host may delete its message file as soon as the run is over. On any
// failure, and on an early end, the mailbox is put back as it was, so it
// never holds half a message.
void AppendMessage(CopyFailures& failures, const Text& spoolFile) {
  OpenMailbox(failures, spoolFile);
  if (failures.target.failed()) return;
  CopyMessage(failures, Unchanged);
  if (!failures.any())
    WhileWriting([&] { FlushChannel(kTargetChannel, failures.target); });
}

}  // namespace

void DeliverToNS(const Text& messageFile, const Text& spoolFile) {
  // Every spelling of the mailbox ("box.", an 8.3 alias) names the one
  // companion its reader keeps.
  const Text companion = host::LongName(spoolFile) + ".snm";
  if (RefuseLongPath(messageFile, kMaxChannelPath) ||
      RefuseLongPath(spoolFile, kMaxMailboxPath))
    return;
  // Neither a mailbox nor its companion lies there: nothing is touched.
  if (host::InDeviceNamespace(spoolFile)) return Alert(MailboxLine(spoolFile));
  if (RefuseSameFile(messageFile, spoolFile) ||
      RefuseSameFile(messageFile, companion, spoolFile + ".snm"))
    return;

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  AppendMessage(failures, spoolFile);
  // From here the mailbox is complete or as it was; an early end still
  // deletes the index of a changed mailbox. The mailbox is on the disk, so
  // a failing close loses nothing.
  if (!failures.any()) UndoByDeleting(companion);
  CloseBoth(failures);

  // The reader's index stays valid while the mailbox is unchanged.
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  // A name the channel refuses (a wildcard) names no mailbox, so no index.
  Uninterrupted([&] {
    if (failures.target.error() != kBadName) Files().Remove(companion.c_str());
    NothingToUndo();
  });
  if (failures.target.failed()) Alert(MailboxLine(spoolFile));
}

}  // namespace msglift
