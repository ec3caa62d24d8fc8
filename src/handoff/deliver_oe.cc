#include "console/console.h"
#include "handoff/copy.h"
#include "handoff/deliver.h"
#include "handoff/early_end.h"
#include "platform/file_system.h"
#include "platform/host.h"

namespace msglift {

namespace {

// The spool path is kept in a 255-byte buffer with its terminating zero.
constexpr size_t kMaxSpoolPath = 254;

// An existing spool file that cannot be deleted is still held by a reader.
bool SpoolFileBusy(const Text& spoolFile) {
  if (FindFile(spoolFile, 0).empty()) return false;
  return Files().Remove(spoolFile.c_str()) != 0;
}

Text WidenLineEnds(const Text& chunk) { return ReplaceAll(chunk, "\n", "\r\n"); }

Text SpoolLine(const Text& spoolFile) {
  return "Das RFC-Spoolfile " + spoolFile + " konnte nicht geschrieben werden!";
}

// Writes the widened message into the open spool channel. A spool file
// this run created goes again on an early end; one it found (a hidden one
// the lookup did not see) keeps no old bytes beyond the new content.
void WriteSpool(CopyFailures& failures, const Text& spoolFile) {
  OpenedFile spool;
  ChannelFile(kTargetChannel, &spool);
  if (spool.created) UndoByRemoval(kTargetChannel, spoolFile);
  CopyMessage(failures, WidenLineEnds);
  if (failures.any() || spool.created) return;
  Uninterrupted(
      [&] { CutChannel(kTargetChannel, failures.written, failures.target); });
}

}  // namespace

void DeliverToOE(const Text& messageFile, const Text& spoolFile) {
  if (RefuseLongPath(messageFile, kMaxChannelPath) ||
      RefuseLongPath(spoolFile, kMaxSpoolPath) ||
      RefuseSameFile(messageFile, spoolFile))
    return;
  // A device or FIFO under the spool name is neither deleted nor written.
  if (!IsDiskFileOrMissing(spoolFile)) return Alert(SpoolLine(spoolFile));
  if (SpoolFileBusy(spoolFile)) {
    Alert("Eine Scrivetone-Instanz von Outlook Express ist bereits aktiv!");
    return;
  }

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  // A link the busy test left in place (a dangling one) is never followed.
  OpenChannel(spoolFile, kTargetChannel, failures.target, Links::kRefuse);
  if (!failures.target.failed()) WriteSpool(failures, spoolFile);
  CloseBoth(failures);

  if (failures.any()) {
    // A cut-off spool file must never be shown as the message; only one
    // this run created is removed.
    UndoNow();
    if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
    return Alert(SpoolLine(spoolFile));
  }
  NothingToUndo();
  host::OpenWithDesktop(spoolFile.c_str());
}

}  // namespace msglift
