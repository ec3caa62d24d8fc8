#include <algorithm>

#include "base/path_limits.h"
#include "handoff/copy.h"
#include "handoff/deliver.h"
#include "handoff/deliver_maildir.h"
#include "handoff/journal.h"
#include "handoff/target_file.h"
#include "handoff/refusals.h"
#include "platform/file_system.h"
#include "platform/host.h"
#include "platform/names.h"

namespace msglift {

namespace {

// A delivery agent appends to the mailbox and a reader rewrites it now and
// then: a held mailbox is waited for, as they wait for each other, but not
// as long, since a person is waiting for this run.
constexpr long long kMailboxWaitMs = 10000;
constexpr int kLongestPauseMs = 100;

std::string_view Unchanged(std::string_view chunk) { return chunk; }

Text MailboxLine(const Text& spoolFile) {
  return "Die Mailbox " + spoolFile + " konnte nicht beschrieben werden!";
}

// The names beside the mailbox that this run deletes or makes. Every
// spelling of the mailbox ("box.", an 8.3 alias) names the one companion
// its reader keeps, and the one journal and lock file of the mailbox.
struct MailboxNames {
  explicit MailboxNames(const Text& mailbox)
      : mailbox(mailbox),
        companion(host::LongName(mailbox) + ".snm"),
        journal(JournalOf(host::LongName(mailbox))),
        lock(host::LongName(mailbox) + ".lock") {}
  const Text& mailbox;
  Text companion, journal, lock;
};

// Refuses what the hand-off must not touch; true when refused. None of the
// names beside the mailbox may be the message itself, which a lock file's
// stale rule or the journal's removal would otherwise delete; the line
// names each as the mailbox path spells it.
bool RefuseMailbox(const Text& messageFile, const MailboxNames& names) {
  if (RefuseLongPath(messageFile, kMaxChannelPath) ||
      RefuseLongPath(names.mailbox, kMaxMailboxPath))
    return true;
  // Neither a mailbox nor its companion lies there: nothing is touched.
  if (host::InDeviceNamespace(names.mailbox)) {
    Alert(MailboxLine(names.mailbox));
    return true;
  }
  const Text& mailbox = names.mailbox;
  return RefuseSameFile(messageFile, mailbox) ||
         RefuseSameFile(messageFile, names.companion, mailbox + ".snm") ||
         RefuseSameFile(messageFile, names.journal, JournalOf(mailbox)) ||
         RefuseSameFile(messageFile, names.lock, mailbox + ".lock");
}

// With the mailbox taken: repairs what an earlier run left and writes
// this run's journal for an append of `message` bytes and the trailer.
// False while a journal is there that cannot be settled.
bool Journal(TargetFile& mailbox, const MailboxNames& names, int64_t message) {
  if (RepairFromJournal(mailbox, names.mailbox, names.journal,
                        names.companion) !=
      Repair::kDone)
    return false;
  int64_t complete = mailbox.Length() + message + 1;
  return WriteJournal(mailbox, names.journal, complete) != Journaling::kRefused;
}

// One try at the mailbox: its lock file (where one can be made at all),
// then the file itself with its lock, the name still leading to it, and
// the journal. A journal that cannot be settled is waited for as a held
// mailbox is: on Windows another run's look at the name keeps a journal
// that was just removed there a moment longer.
int TryMailbox(TargetFile& mailbox, const MailboxNames& names,
               int64_t message) {
  if (mailbox.Lock(names.lock) == kHeldElsewhere) return kHeldElsewhere;
  int error = mailbox.Open(names.mailbox, Opening::kAppendOrCreate);
  // Replaced between the open and the lock: the new file is the mailbox.
  if (error == 0 && !mailbox.StillAt(names.mailbox)) error = kHeldElsewhere;
  if (error == 0 && !Journal(mailbox, names, message)) error = kHeldElsewhere;
  if (error != 0) mailbox.Release();
  return error;
}

// Tries again, after a short random pause that grows, while the mailbox
// is held elsewhere and the wait is not over.
int TakeMailbox(TargetFile& mailbox, const MailboxNames& names,
                int64_t message) {
  const long long deadline = host::Milliseconds() + kMailboxWaitMs;
  for (int pause = 2;; pause = std::min(pause * 2, kLongestPauseMs)) {
    int error = TryMailbox(mailbox, names, message);
    if (error != kHeldElsewhere || host::Milliseconds() >= deadline)
      return error;
    host::PauseAWhile(pause);
  }
}

// Appends the message, no more of it than its length at the start: the
// journal names the length the mailbox has once complete, so a message
// that changed meanwhile is no delivery.
void Append(CopyFailures& failures, TargetFile& mailbox, int64_t message) {
  CopyMessage(failures, mailbox, Unchanged, message);
  if (failures.any()) return;
  FailureSlot slot;
  if (mailbox.written() != message + 1 ||
      ChannelLength(kMessageChannel, slot) != message)
    failures.message.Record(kChanged);
}

// The host may delete its message file as soon as the run is over: the
// mailbox is on the disk, still at its name, before the run says it is
// delivered, and only then do the companion and the journal go.
void Complete(CopyFailures& failures, TargetFile& mailbox,
              const MailboxNames& names) {
  if (failures.any()) return;
  mailbox.Flush(failures.target);
  // A writer that took no lock may have put its bytes among this run's.
  if (!failures.target.failed() && !mailbox.Whole())
    failures.target.Record(kChanged);
  if (!failures.target.failed() && !mailbox.StillAt(names.mailbox))
    failures.target.Record(kReplaced);
  if (!failures.target.failed()) mailbox.Keep(names.companion);
}

}  // namespace

void DeliverToNS(const Text& messageFile, const Text& spoolFile) {
  const MailboxNames names(spoolFile);
  if (RefuseMailbox(messageFile, names)) return;
  if (NamesFolder(spoolFile)) return DeliverToMaildir(messageFile, spoolFile);

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message,
              Opening::kExistingOnly);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  int64_t message = ChannelLength(kMessageChannel, failures.message);
  if (failures.message.failed()) {
    CloseMessage();
    return Alert(UnreadableLine(messageFile));
  }
  {
    TargetFile mailbox;
    if (int error = TakeMailbox(mailbox, names, message); error != 0) {
      failures.target.Record(error);
    } else {
      Append(failures, mailbox, message);
      Complete(failures, mailbox, names);
    }
    CloseMessage();
    // On a failure the mailbox is put back before it is closed; once
    // flushed, a failing close loses nothing.
    if (failures.any()) mailbox.Discard();
    mailbox.Close(failures.closing);
  }
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  if (failures.target.failed()) {
    // Whatever the reader's index says, the mailbox did not change: it
    // goes all the same, and the reader makes it anew. A name the channel
    // refuses (a wildcard) names no mailbox, so no index either.
    if (failures.target.error() != kBadName)
      Files().Remove(names.companion.c_str());
    Alert(MailboxLine(spoolFile));
  }
}

}  // namespace msglift
