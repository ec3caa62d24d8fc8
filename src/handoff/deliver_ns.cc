#include <vector>

#include "base/path_limits.h"
#include "console/console.h"
#include "handoff/copy.h"
#include "handoff/deliver.h"
#include "handoff/deliver_folder.h"
#include "handoff/held_wait.h"
#include "handoff/journal.h"
#include "handoff/journal_places.h"
#include "handoff/refusals.h"
#include "handoff/repair.h"
#include "handoff/target_file.h"
#include "platform/dot_lock.h"
#include "platform/file_system.h"
#include "platform/host.h"
#include "platform/names.h"

namespace msglift {

namespace {

// Passes each chunk on unchanged, and keeps the mailbox's lock files fresh
// while the append runs, as liblockfile's programs do: a long append (a
// large message, a slow disk) is never taken for a holder gone long ago.
class TouchingLocks {
 public:
  explicit TouchingLocks(TargetFile& mailbox)
      : mailbox_(&mailbox), touched_(host::Milliseconds()) {}
  std::string_view operator()(std::string_view chunk) {
    long long now = host::Milliseconds();
    if (now - touched_ >= kTouchLockEveryMs) {
      mailbox_->TouchLocks();
      touched_ = now;
    }
    return chunk;
  }

 private:
  TargetFile* mailbox_;
  long long touched_;
};

// Why the journal `journal` was not acted on, where the mailbox line
// alone would not tell: another user's that this run may not trust or not
// read. Empty for any other `error`.
Text RefusedJournalLine(int error, const Text& journal) {
  if (error == kStranger)
    return "Das Journal " + journal +
           " stammt von einem Benutzer, der die Mailbox nicht beschreiben darf!";
  if (error == kUnreadable)
    return "Das Journal " + journal + " ist f\x81r diesen Benutzer nicht lesbar!";
  return Text();
}

// The names beside the mailbox that this run deletes or makes. Every
// spelling of the mailbox ("box.", an 8.3 alias) names the one companion
// its reader keeps; every name of it, a symbolic link included, leads to
// the one journal and lock file beside the file itself, and a file of
// several names (hard links) has the lock of each taken, as a program
// given any of them takes it.
struct MailboxNames {
  explicit MailboxNames(const Text& mailbox)
      : mailbox(mailbox),
        companion(host::LongName(mailbox) + ".snm"),
        behind(host::FileBehind(mailbox)),
        journal(JournalOf(behind)),
        lock(behind + ".lock"),
        names(NamesOf(behind)),
        state(host::StateFolder()) {}
  const Text& mailbox;
  Text companion, behind, journal, lock;
  // Every name of the file in its folder, `behind` among them, in byte
  // order; `behind` alone for a file of one name, or none yet.
  std::vector<Text> names;
  Text state;  // this user's state folder; empty where there is none
  // The journal a try could not act on, for the line that says why.
  Text refused;

 private:
  static std::vector<Text> NamesOf(const Text& behind) {
    FileFacts facts;
    if (Files().Inspect(behind.c_str(), &facts) != 0 || !facts.exists ||
        !facts.disk || facts.links < 2)
      return {behind};
    std::vector<Text> names = NamesInFolder(behind, facts.id, kMostLocks);
    // The early end must be able to name each lock file.
    std::erase_if(names, [&](const Text& name) {
      return name != behind && name.size() + kLockSuffix >= kPlanPathBuffer;
    });
    return names;
  }
};

// Refuses what the hand-off must not touch; true when refused. None of the
// names beside the mailbox may be the message itself, which a lock file's
// stale rule or the journal's removal would otherwise delete; the line
// names each as the mailbox path spells it, or as the file's other name
// gives it.
bool RefuseMailbox(const Text& messageFile, const MailboxNames& names) {
  if (RefuseLongPath(messageFile, kMaxChannelPath) ||
      RefuseLongPath(names.mailbox, kMaxMailboxPath))
    return true;
  // The early end must be able to name the lock files and the journal.
  for (const Text& name : names.names) {
    if (name.size() + kLockSuffix < kPlanPathBuffer) continue;
    Alert("Pfad zu lang: " + names.mailbox);
    return true;
  }
  // Neither a mailbox nor its companion lies there: nothing is touched.
  if (host::InDeviceNamespace(names.mailbox)) {
    Alert(MailboxLine(names.mailbox));
    return true;
  }
  const Text& mailbox = names.mailbox;
  if (RefuseSameFile(messageFile, {{mailbox, mailbox},
                                   {names.companion, mailbox + ".snm"},
                                   {names.journal, JournalOf(mailbox)},
                                   {names.lock, mailbox + ".lock"}}))
    return true;
  for (const Text& name : names.names) {
    if (name == names.behind) continue;
    Text journal = JournalOf(name), lock = name + ".lock";
    if (RefuseSameFile(messageFile, {{journal, journal}, {lock, lock}}))
      return true;
  }
  return false;
}

// The message's bytes, which the journal's checksums are taken from.
FileBytes MessageBytes() {
  OpenedFile file;
  ChannelFile(kMessageChannel, &file);  // open since the hand-off began
  return FileBytes(file.handle);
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

// Whether `name` is still a name of the open file `id`.
bool StillNames(const Text& name, const FileId& id) {
  FileFacts facts;
  return Files().Inspect(name.c_str(), &facts) == 0 && facts.exists &&
         facts.id == id;
}

// Repairs the mailbox from every journal an earlier run may have left for
// it: those in the state folder that its bytes prove its own, then the one
// beside each of its names (the name it was given first), and last those
// in the state folder of its index that only their fragment in it can
// prove its own (a rewrite changed the bytes their names tell). 0, or the answer
// of the first journal that could not be settled: kRepairUnsettled while
// it cannot be yet, kForeignJournal, kStranger or kUnreadable for one that
// is not this run's to act on (in `names.refused`).
int RepairAll(TargetFile& mailbox, MailboxNames& names) {
  Expected<uint64_t> length = mailbox.Length();
  if (length.failed()) return length.error();
  std::vector<Text> unproven;
  Expected<std::vector<Text>> state = ProvenStateJournals(
      names.state, mailbox.id().index, *length, mailbox.bytes(), &unproven);
  if (state.failed()) return state.error();
  // The message itself is never a journal to act on, whatever its name
  // (the names beside the mailbox were refused before anything began).
  OpenedFile message;
  ChannelFile(kMessageChannel, &message);
  std::vector<Text> journals;
  for (const Text& journal : *state)
    if (!StillNames(journal, message.id)) journals.push_back(journal);
  journals.push_back(names.journal);
  for (const Text& name : names.names)
    if (name != names.behind && StillNames(name, mailbox.id()))
      journals.push_back(JournalOf(name));
  for (const Text& journal : journals) {
    const int error = RepairFromJournal(mailbox, journal, names.companion).error();
    if (error == 0) continue;
    if (error != kRepairUnsettled) names.refused = journal;
    return error;
  }
  // Last, once every journal that its place or name proves is settled.
  for (const Text& journal : unproven) {
    if (StillNames(journal, message.id)) continue;
    const int error =
        RepairFromJournal(mailbox, journal, names.companion, Proof::kByFragment).error();
    if (error != 0) return error;
  }
  return 0;
}

// Writes this run's journal where the next run finds it: beside the
// mailbox, where every program and every user that shares it looks; for a
// file of several names in the state folder, which each of them meets (or
// beside the first of them, where there is none); and in the state folder
// where no journal can be made beside the mailbox at all (a mail spool).
// Only where neither takes one does the append go on without, its record
// held in memory.
Expected<Journaling> WriteJournal(TargetFile& mailbox, const MailboxNames& names,
                                  AppendSection append) {
  FileFacts facts;
  const bool several = Files().Inspect(names.behind.c_str(), &facts) == 0 &&
                       facts.exists && facts.links > 1;
  const uint64_t index = mailbox.id().index, old = append.old_length;
  // Named only where it is needed: the name reads the mailbox.
  auto in_state = [&] {
    return StateJournalOf(names.state, index, old, mailbox.bytes());
  };
  const FileBytes message = MessageBytes();
  if (Error begun = mailbox.BeginAppend(std::move(append)); begun.failed())
    return Expected<Journaling>(std::move(begun));
  Text first = several ? in_state() : names.journal;
  const bool then_beside = several && !first.empty();
  if (several && first.empty()) first = JournalOf(names.names.front());
  Expected<Journaling> made = mailbox.JournalAt(first, message);
  if (made.failed() || *made != Journaling::kWithout) return made;
  if (!several || then_beside)
    made = mailbox.JournalAt(several ? JournalOf(names.names.front()) : in_state(),
                             message);
  if (made.failed() || *made != Journaling::kWithout) return made;
  if (Error held = mailbox.HoldRecord(message); held.failed())
    return Expected<Journaling>(std::move(held));
  return Journaling::kWithout;
}

// With the mailbox taken: repairs what an earlier run left, then begins
// this run's append of `message` bytes and the trailer, with its journal.
// kRepairUnsettled while a journal is there that cannot be settled yet;
// kForeignJournal, kStranger or kUnreadable for a journal that is not this
// run's to act on; kJournalTaken while something else is at the journal's
// name. The old length is the one measured here, under the locks, never a
// guess.
int BeginAppend(TargetFile& mailbox, MailboxNames& names, uint64_t message) {
  if (int error = RepairAll(mailbox, names); error != 0) return error;
  Expected<uint64_t> old = mailbox.Length();
  if (old.failed()) return old.error();
  bool lead = false;
  if (int error = EndsWithinALine(mailbox, *old, &lead); error != 0) return error;
  AppendSection append{mailbox.id().index, *old, message, lead, {}};
  Expected<Journaling> journaling = WriteJournal(mailbox, names, std::move(append));
  if (journaling.failed()) return journaling.error();
  return *journaling == Journaling::kRefused ? kJournalTaken : 0;
}

// One try at the mailbox: its lock files (where one can be made at all),
// then the file itself with its lock, the name still leading to it, the
// repair and the journal. A journal that cannot be settled is waited for
// as a held mailbox is: on Windows another run's look at the name keeps a
// journal that was just removed there a moment longer.
int TryMailbox(TargetFile& mailbox, MailboxNames& names, uint64_t message) {
  int error = 0;
  bool locked_elsewhere = false;
  Uninterrupted([&] {
    // In byte order, as every run takes them: two runs never each hold
    // one the other waits for.
    for (const Text& name : names.names) {
      Error lock = mailbox.Lock(name + ".lock");
      locked_elsewhere = lock.error() == kHeldElsewhere;
      if (locked_elsewhere) return;
    }
    error = mailbox.Open(names.mailbox, Opening::kAppendOrCreate).error();
  });
  if (locked_elsewhere) {
    mailbox.Release();
    return kHeldElsewhere;
  }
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
    CopyMessage(failures, mailbox, TouchingLocks(mailbox),
                static_cast<int64_t>(message));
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
  MailboxNames names(spoolFile);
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
    Text why = RefusedJournalLine(failures.target.error(), names.refused);
    if (why.empty()) return Alert(MailboxLine(spoolFile));
    PrintLine(MailboxLine(spoolFile));
    Alert(why);
  }
}

}  // namespace msglift
