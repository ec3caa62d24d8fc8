#include "base/path_limits.h"
#include "handoff/copy.h"
#include "handoff/deliver.h"
#include "handoff/deliver_folder.h"
#include "handoff/held_wait.h"
#include "handoff/journal.h"
#include "handoff/refusals.h"
#include "handoff/repair.h"
#include "handoff/target_file.h"
#include "platform/file_system.h"
#include "platform/host.h"
#include "platform/names.h"

namespace msglift {

namespace {

static_assert(kChunkSize == kAppendWrite, "the journal names the copy's writes");

std::string_view Unchanged(std::string_view chunk) { return chunk; }

// The names beside the mailbox that this run deletes or makes. Every
// spelling of the mailbox ("box.", an 8.3 alias) names the one companion
// its reader keeps; every name of it, a link included, leads to the one
// journal and lock file beside the file itself.
struct MailboxNames {
  explicit MailboxNames(const Text& mailbox)
      : mailbox(mailbox),
        companion(host::LongName(mailbox) + ".snm"),
        behind(host::FileBehind(mailbox)),
        journal(JournalOf(behind)),
        lock(behind + ".lock") {}
  const Text& mailbox;
  Text companion, behind, journal, lock;
};

// Refuses what the hand-off must not touch; true when refused. None of the
// names beside the mailbox may be the message itself, which a lock file's
// stale rule or the journal's removal would otherwise delete; the line
// names each as the mailbox path spells it.
bool RefuseMailbox(const Text& messageFile, const MailboxNames& names) {
  if (RefuseLongPath(messageFile, kMaxChannelPath) ||
      RefuseLongPath(names.mailbox, kMaxMailboxPath))
    return true;
  // The early end must be able to name the lock file and the journal.
  if (names.lock.size() >= kPlanPathBuffer) {
    Alert("Pfad zu lang: " + names.mailbox);
    return true;
  }
  // Neither a mailbox nor its companion lies there: nothing is touched.
  if (host::InDeviceNamespace(names.mailbox)) {
    Alert(MailboxLine(names.mailbox));
    return true;
  }
  const Text& mailbox = names.mailbox;
  return RefuseSameFile(messageFile, {{mailbox, mailbox},
                                      {names.companion, mailbox + ".snm"},
                                      {names.journal, JournalOf(mailbox)},
                                      {names.lock, mailbox + ".lock"}});
}

// The journal's record of this run's append at `old`, read from the
// message once ahead of the copy: an error when the message cannot be
// read.
int RecordMessage(uint64_t index, uint64_t old, uint64_t message, bool lead,
                  AppendSection* append) {
  OpenedFile file;
  if (!ChannelFile(kMessageChannel, &file)) return kNotOpen;
  return RecordAppend(index, old, message, lead, FileBytes(file.handle), append);
}

// Whether the mailbox of `length` bytes ends within a line, which the next
// message must not join: it then gets an LF before it.
int EndsWithinALine(const TargetFile& mailbox, uint64_t length, bool* within) {
  char last = '\n';
  *within = false;
  if (length == 0) return 0;
  if (int error = mailbox.bytes().Read(length - 1, &last, 1); error != 0) return error;
  *within = last != '\n';
  return 0;
}

// With the mailbox taken: repairs what an earlier run left, then begins
// this run's append of `message` bytes and the trailer, with its journal.
// kRepairUnsettled while a journal is there that cannot be settled yet;
// kForeignJournal for one this tool may not act on; kJournalTaken while
// something else is at the journal's name. The old length is the one
// measured here, under the locks, never a guess.
int BeginAppend(TargetFile& mailbox, const MailboxNames& names,
                uint64_t message) {
  switch (RepairFromJournal(mailbox, names.journal, names.companion)) {
    case Repair::kRefused: return kForeignJournal;
    case Repair::kHeld: return kRepairUnsettled;
    case Repair::kDone: break;
  }
  Expected<uint64_t> old = mailbox.Length();
  if (old.failed()) return old.error();
  bool lead = false;
  if (int error = EndsWithinALine(mailbox, *old, &lead); error != 0) return error;
  AppendSection append;
  if (RecordMessage(mailbox.id().index, *old, message, lead, &append) != 0)
    return kMessageUnreadable;
  Expected<Journaling> journaling =
      mailbox.BeginAppend(names.journal, std::move(append));
  if (journaling.failed()) return journaling.error();
  return *journaling == Journaling::kRefused ? kJournalTaken : 0;
}

// One try at the mailbox: its lock file (where one can be made at all),
// then the file itself with its lock, the name still leading to it, the
// repair and the journal. A journal that cannot be settled is waited for
// as a held mailbox is: on Windows another run's look at the name keeps a
// journal that was just removed there a moment longer.
int TryMailbox(TargetFile& mailbox, const MailboxNames& names,
               uint64_t message) {
  int error = 0;
  bool locked_elsewhere = false;
  Uninterrupted([&] {
    Error lock = mailbox.Lock(names.lock);
    locked_elsewhere = lock.error() == kHeldElsewhere;
    if (!locked_elsewhere)
      error = mailbox.Open(names.mailbox, Opening::kAppendOrCreate).error();
  });
  if (locked_elsewhere) return kHeldElsewhere;
  // Replaced between the open and the lock: the new file is the mailbox.
  if (error == 0 && !mailbox.StillAt(names.mailbox)) error = kReplaced;
  if (error == 0) error = BeginAppend(mailbox, names, message);
  if (error != 0) mailbox.Release();
  return error;
}

// Appends the message, no more of it than its length at the start, after
// an LF where the mailbox ends within a line: the journal names every byte
// the append writes, so a message that changed meanwhile is no delivery.
void Append(CopyFailures& failures, TargetFile& mailbox, uint64_t message) {
  const bool lead = mailbox.append().lead;
  if (lead) mailbox.Write("\n", failures.target);
  if (!failures.target.failed())
    CopyMessage(failures, mailbox, Unchanged, static_cast<int64_t>(message));
  // The journal names the message as it was read: bytes it does not name
  // are a message that changed since.
  if (failures.target.error() == kNotJournaled) {
    failures.target = FailureSlot();
    failures.message.Record(kMessageChanged);
  }
  if (failures.any()) return;
  FailureSlot slot;
  if (mailbox.written() != (lead ? 1 : 0) + message + 1 ||
      ChannelLength(kMessageChannel, slot) != static_cast<int64_t>(message))
    failures.message.Record(kMessageChanged);
}

// The host may delete its message file as soon as the run is over: the
// mailbox is on the disk, still at its name, before the run says it is
// delivered, and only then do the companion and the journal go.
void Complete(CopyFailures& failures, TargetFile& mailbox,
              const MailboxNames& names) {
  if (failures.any()) return;
  mailbox.Flush(failures.target);
  // A writer that took no lock may have put its bytes among this run's;
  // one that appended after them leaves the message whole.
  if (!failures.target.failed()) failures.target.Record(mailbox.Whole().error());
  if (!failures.target.failed() && !mailbox.StillAt(names.mailbox))
    failures.target.Record(kReplaced);
}

// Keeps the mailbox or puts it back, then closes it and gives up the
// lock, in one step that an early end does not split. On a failure the
// mailbox is put back before it is closed; once flushed, a failing close
// loses nothing.
void Finish(CopyFailures& failures, TargetFile& mailbox,
            const MailboxNames& names, bool taken) {
  Uninterrupted([&] {
    if (taken && !failures.any()) mailbox.Keep(names.companion);
    if (failures.any()) mailbox.Discard();
    mailbox.Close(failures.closing);
    mailbox.Release();
  });
}

}  // namespace

void DeliverToNS(const Text& messageFile, const Text& spoolFile) {
  const MailboxNames names(spoolFile);
  if (RefuseMailbox(messageFile, names)) return;
  if (NamesFolder(spoolFile)) return DeliverToFolder(messageFile, spoolFile);

  CopyFailures failures;
  OpenChannel(messageFile, kMessageChannel, failures.message,
              Opening::kExistingOnly);
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  auto message =
      static_cast<uint64_t>(ChannelLength(kMessageChannel, failures.message));
  if (failures.message.failed()) {
    CloseMessage();
    return Alert(UnreadableLine(messageFile));
  }
  {
    TargetFile mailbox;
    int error =
        TryWhileHeld([&] { return TryMailbox(mailbox, names, message); });
    if (error == kMessageUnreadable) {
      failures.message.Record(error);
    } else if (error != 0) {
      failures.target.Record(error);
    } else {
      Append(failures, mailbox, message);
      Complete(failures, mailbox, names);
    }
    CloseMessage();
    Finish(failures, mailbox, names, error == 0);
  }
  if (failures.message.failed()) return Alert(UnreadableLine(messageFile));
  if (failures.target.failed()) {
    // Whatever the reader's index says, the mailbox did not change: it
    // goes all the same, and the reader makes it anew. A name the channel
    // refuses (a wildcard) names no mailbox, so no index either.
    if (failures.target.error() != kBadName)
      (void)Files().Remove(names.companion.c_str());  // looked at by no one
    Alert(MailboxLine(spoolFile));
  }
}

}  // namespace msglift
