#include "console/console.h"
#include "handoff/copy.h"
#include "handoff/deliver.h"
#include "handoff/early_end.h"
#include "handoff/tell_user.h"
#include "platform/file_system.h"
#include "platform/host.h"

namespace msglift {

namespace {

// The spool path is kept in a 255-byte buffer with its terminating zero.
constexpr size_t kMaxSpoolPath = 254;

constexpr const char* kNotWritten = "konnte nicht geschrieben werden!";

const Text kBusyLine =
    "Eine Scrivetone-Instanz von Outlook Express ist bereits aktiv!";

// Endings that Windows runs or installs when it opens the file: the shell's
// "Open" of such a spool file would run the mail as a program.
constexpr std::string_view kRunnableEndings[] = {
    ".bat", ".cmd", ".com", ".exe", ".pif", ".scr", ".lnk",
    ".cpl", ".msi", ".msc", ".hta", ".reg", ".vbs", ".vbe",
    ".js",  ".jse", ".wsf", ".wsh", ".ps1", ".jar", ".url"};

// The ending of the last name in `path`, lower-cased, with its dot. The
// dots and spaces that Windows drops from the end of a name do not hide it.
Text EndingOf(const Text& path) {
  size_t end = path.find_last_not_of(". ");
  if (end == Text::npos) return Text();
  size_t dot = path.rfind('.', end);
  size_t name = path.find_last_of("/\\:", end);
  if (dot == Text::npos || (name != Text::npos && dot < name)) return Text();
  Text ending = path.substr(dot, end + 1 - dot);
  for (char& c : ending)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ending;
}

bool RunsWhenOpened(const Text& spoolFile) {
  Text ending = EndingOf(spoolFile);
  for (std::string_view runnable : kRunnableEndings)
    if (ending == runnable) return true;
  return host::DesktopAlsoRuns(ending);
}

enum class Spool { kFree, kDeleted, kBusy };

bool Exists(const Text& path) {
  FileFacts facts;
  return Files().Inspect(path.c_str(), &facts) == 0 && facts.exists;
}

// An existing spool file that cannot be deleted is still held by a reader.
// One the lookup does not see (a hidden one) goes too: the spool file is
// always made anew, so a failed copy never leaves old bytes in it.
Spool DeleteOldSpool(const Text& spoolFile) {
  if (FindFile(spoolFile, 0).empty() && !Exists(spoolFile)) return Spool::kFree;
  return Files().Remove(spoolFile.c_str()) == 0 ? Spool::kDeleted
                                                : Spool::kBusy;
}

// Deleted, yet the name cannot be had again: a reader that let the file be
// deleted still holds it, and the deletion waits for it to let go.
bool DeletionPending(Spool old, const CopyFailures& failures,
                     const Text& spoolFile) {
  return old == Spool::kDeleted && failures.target.failed() &&
         !FindFile(spoolFile, 0).empty();
}

// Widens chunk after chunk into one reused result, at most twice a chunk.
class LineEndWidener {
 public:
  std::string_view operator()(const Text& chunk) {
    return ReplaceAllInto(chunk, "\n", "\r\n", wide_);
  }

 private:
  Text wide_;
};

// The spool file is created anew and goes again should the copy fail or
// the run end early. Creating it fails on anything at the name, so a link
// planted there (one that leads nowhere) is never followed.
void OpenSpool(CopyFailures& failures, const Text& spoolFile) {
  Uninterrupted([&] {
    OpenChannel(spoolFile, kTargetChannel, failures.target,
                Opening::kCreateOnly);
    if (!failures.target.failed()) UndoByRemoval(kTargetChannel, spoolFile);
  });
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
  // A device or FIFO under the spool name is neither deleted nor written.
  if (!IsDiskFileOrMissing(spoolFile)) {
    Alert(SpoolLine(spoolFile, kNotWritten));
    return true;
  }
  return false;
}

}  // namespace

void DeliverToOE(const Text& messageFile, const Text& spoolFile) {
  if (RefuseSpool(messageFile, spoolFile)) return;
  Spool old = DeleteOldSpool(spoolFile);
  if (old == Spool::kBusy) return Alert(kBusyLine);

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  OpenSpool(failures, spoolFile);
  if (!failures.target.failed()) CopyMessage(failures, LineEndWidener());
  // A cut-off spool file is removed: it must never be shown as the
  // message. Without a flush, a failing close may have lost bytes.
  CloseBoth(failures);

  if (DeletionPending(old, failures, spoolFile)) return Alert(kBusyLine);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  if (failures.any() || failures.closing.failed())
    return Alert(SpoolLine(spoolFile, kNotWritten));
  NothingToUndo();
  // The spool file stays: it is complete, and the user may open it by hand.
  if (!host::OpenWithDesktop(spoolFile.c_str()))
    Alert(SpoolLine(spoolFile, "konnte nicht angezeigt werden!"));
}

}  // namespace msglift
