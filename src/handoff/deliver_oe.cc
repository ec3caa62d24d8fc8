#include "console/console.h"
#include "handoff/copy.h"
#include "handoff/deliver.h"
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

}  // namespace

void DeliverToOE(const Text& messageFile, const Text& spoolFile) {
  if (RefuseLongPath(messageFile, kMaxChannelPath) ||
      RefuseLongPath(spoolFile, kMaxSpoolPath))
    return;
  if (SpoolFileBusy(spoolFile)) {
    Alert("Eine Scrivetone-Instanz von Outlook Express ist bereits aktiv!");
    return;
  }

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  OpenChannel(spoolFile, kTargetChannel, failures.target);
  if (!failures.target.failed()) {
    CopyMessage(failures, WidenLineEnds);
    // A spool file the lookup did not see (a hidden one) keeps no old bytes.
    if (!failures.any()) CutChannel(kTargetChannel, failures.target);
  }
  CloseBoth(failures);

  if (failures.any()) {
    // A cut-off spool file must never be shown as the message.
    Files().Remove(spoolFile.c_str());
    if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
    return Alert("Das RFC-Spoolfile " + spoolFile +
                 " konnte nicht geschrieben werden!");
  }
  host::OpenWithDesktop(spoolFile.c_str());
}

}  // namespace msglift
