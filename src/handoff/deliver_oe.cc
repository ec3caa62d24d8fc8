#include "handoff/copy.h"
#include "handoff/deliver.h"
#include "handoff/spool_name.h"
#include "handoff/target_file.h"
#include "handoff/refusals.h"
#include "platform/file_system.h"
#include "platform/find_file.h"
#include "platform/host.h"
#include "platform/names.h"

namespace msglift {

namespace {

constexpr const char* kNotWritten = "konnte nicht geschrieben werden!";

const Text kBusyLine =
    "Eine Scrivetone-Instanz von Outlook Express ist bereits aktiv!";

bool Exists(const Text& path) {
  FileFacts facts;
  return Files().Inspect(path.c_str(), &facts) == 0 && facts.exists;
}

// False when an existing spool file cannot be deleted: a reader still
// holds it. One the lookup does not see (a hidden one) goes too: the spool
// file is always made anew, so a failed copy never leaves old bytes in it.
bool DeleteOldSpool(const Text& spoolFile) {
  if (FindFile(spoolFile, 0).empty() && !Exists(spoolFile)) return true;
  return Files().Remove(spoolFile.c_str()) == 0;
}

// Whether something stands at the name, seen by the lookup or not, or
// something there cannot even be looked at.
bool NameTaken(const Text& path) {
  if (!FindFile(path, 0).empty()) return true;
  FileFacts facts;
  return Files().Inspect(path.c_str(), &facts) != 0 || facts.exists;
}

// The new spool file could not be made, and yet the name is taken: a reader
// that let the old file be deleted still holds it (the deletion waits for
// it to let go), or another run made its own spool file meanwhile.
bool SpoolTakenMeanwhile(const CopyFailures& failures, const Text& spoolFile) {
  return failures.target.failed() && NameTaken(spoolFile);
}

// Widens chunk after chunk into one reused result, at most twice a chunk.
class LineEndWidener {
 public:
  std::string_view operator()(std::string_view chunk) {
    return ReplaceAllInto(chunk, "\n", "\r\n", wide_);
  }

 private:
  ByteStore wide_;
};

// The spool file is created anew and goes again should the copy fail or
// the run end early. Creating it fails on anything at the name, so a link
// planted there (one that leads nowhere) is never followed.
void WriteSpool(CopyFailures& failures, const Text& spoolFile) {
  TargetFile spool;
  failures.target.Record(spool.Open(spoolFile, Opening::kCreateOnly).error());
  if (!failures.target.failed()) CopyMessage(failures, spool, LineEndWidener());
  CloseMessage();
  // A cut-off spool file is removed: it must never be shown as the
  // message. Without a flush, a failing close may have lost bytes.
  if (failures.any()) return;
  spool.Close(failures.closing);
  if (!failures.closing.failed()) spool.Keep(Text());
}

Text SpoolLine(const Text& spoolFile, const char* what) {
  return "Das RFC-Spoolfile " + spoolFile + " " + what;
}

// Refuses a spool path that the hand-off must not use; true when refused.
// Nothing has been touched then.
bool RefuseSpool(const Text& messageFile, const Text& spoolFile) {
  if (RefuseLongPath(messageFile, kMaxChannelPath) ||
      RefuseLongPath(spoolFile, kMaxSpoolPath))
    return true;
  if (RunsWhenOpened(spoolFile)) {
    Alert(SpoolLine(spoolFile, "hat eine ausf\x81hrbare Endung!"));
    return true;
  }
  // The shell holds the full path in a buffer of the same size.
  if (host::DesktopPathLength(spoolFile.c_str()) > kMaxSpoolPath) {
    Alert("Pfad zu lang: " + spoolFile);
    return true;
  }
  if (RefuseSameFile(messageFile, spoolFile)) return true;
  // A device or FIFO under the spool name is neither deleted nor written;
  // nor is a name the desktop might take for another.
  if (!IsDiskFileOrMissing(spoolFile) || host::InDeviceNamespace(spoolFile) ||
      host::DesktopMayRewrite(spoolFile)) {
    Alert(SpoolLine(spoolFile, kNotWritten));
    return true;
  }
  return false;
}

}  // namespace

bool DesktopMayOpen(const Text& spoolFile) {
  FileFacts facts;
  return spoolFile.size() <= kMaxSpoolPath && !RunsWhenOpened(spoolFile) &&
         host::DesktopPathLength(spoolFile.c_str()) <= kMaxSpoolPath &&
         !host::InDeviceNamespace(spoolFile) &&
         !host::DesktopMayRewrite(spoolFile) &&
         Files().Inspect(spoolFile.c_str(), &facts) == 0 && facts.disk;
}

void DeliverToOE(const Text& messageFile, const Text& spoolFile) {
  if (RefuseSpool(messageFile, spoolFile)) return;
  if (!DeleteOldSpool(spoolFile)) return Alert(kBusyLine);

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message,
              Opening::kExistingOnly);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  WriteSpool(failures, spoolFile);

  if (SpoolTakenMeanwhile(failures, spoolFile)) return Alert(kBusyLine);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  if (failures.any() || failures.closing.failed())
    return Alert(SpoolLine(spoolFile, kNotWritten));
  // The spool file stays: it is complete, and the user may open it by hand.
  if (!host::OpenWithDesktop(spoolFile.c_str()))
    Alert(SpoolLine(spoolFile, "konnte nicht angezeigt werden!"));
}

}  // namespace msglift
