#include "handoff/journal.h"

#include <charconv>
#include <string_view>

#include "platform/file_system.h"

namespace msglift {

namespace {

constexpr std::string_view kTag = "msglift journal ";
// Far more than a journal's line, so a longer file is none.
constexpr size_t kMostBytes = 128;

struct Record {
  FileId mailbox;
  uint64_t old_length = 0;
  uint64_t complete_length = 0;
};

Text Format(const Record& r) {
  return Text(kTag) + std::to_string(r.mailbox.volume) + " " +
         std::to_string(r.mailbox.index) + " " + std::to_string(r.old_length) +
         " " + std::to_string(r.complete_length) + "\n";
}

// Reads the next number and the one byte after it, which must be `end`.
bool Number(std::string_view& text, char end, uint64_t* value) {
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  if (error != std::errc() || rest == text.data() + text.size() || *rest != end)
    return false;
  text.remove_prefix(static_cast<size_t>(rest - text.data()) + 1);
  return true;
}

bool Parse(std::string_view text, Record* r) {
  if (text.substr(0, kTag.size()) != kTag) return false;
  text.remove_prefix(kTag.size());
  return Number(text, ' ', &r->mailbox.volume) &&
         Number(text, ' ', &r->mailbox.index) &&
         Number(text, ' ', &r->old_length) &&
         Number(text, '\n', &r->complete_length) && text.empty() &&
         r->old_length <= r->complete_length;
}

// A journal whose write never got through: no line yet, and nothing but
// the start of one, or the zero bytes a lost write leaves. Its append never
// began, since that waits until the journal is on the disk.
bool Torn(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return false;
  if (text.find_first_not_of('\0') == std::string_view::npos) return true;
  std::string_view start = text.substr(0, kTag.size());
  if (kTag.substr(0, start.size()) != start) return false;
  return text.find_first_not_of("0123456789 ", start.size()) ==
         std::string_view::npos;
}

// The journal's bytes and identity; false when it cannot be read whole.
bool ReadJournal(const Text& journal, Text* bytes, FileId* id) {
  OpenedFile file;
  if (Files().Open(journal.c_str(), Opening::kExistingOnly, &file) != 0)
    return false;
  *id = file.id;
  char buffer[kMostBytes + 1];
  size_t got = 0;
  int error = Files().Read(file.handle, buffer, sizeof buffer, &got);
  Files().Close(file.handle);
  if (error != 0 || got > kMostBytes) return false;
  bytes->assign(buffer, got);
  return true;
}

// A run ended between a write and the mark after it leaves the mailbox
// this much newer than its journal at most.
constexpr int64_t kMarkLagNs = 200000000;

// Whether the mailbox changed after the journal did: the run that wrote
// the journal marked it after each of its writes, so a mailbox changed
// later holds another program's bytes, which no cut may take.
bool ChangedSince(const Text& mailbox, const Text& journal) {
  FileFacts box, record;
  return Files().Inspect(mailbox.c_str(), &box) != 0 ||
         Files().Inspect(journal.c_str(), &record) != 0 ||
         box.modified > record.modified + kMarkLagNs;
}

// False when the cut the journal asks for could not be made.
bool Settle(TargetFile& mailbox, const Record& r, const Text& name,
            const Text& journal, const Text& companion) {
  int64_t length = mailbox.Length();
  if (mailbox.id() != r.mailbox || length < 0) return true;
  uint64_t now = static_cast<uint64_t>(length);
  if (now == r.complete_length) {
    Files().Remove(companion.c_str());
  } else if (now > r.old_length && now < r.complete_length &&
             !ChangedSince(name, journal)) {
    FailureSlot slot;
    mailbox.CutBack(static_cast<int64_t>(r.old_length), slot);
    return !slot.failed();
  }
  return true;
}

}  // namespace

Text JournalOf(const Text& mailbox) { return mailbox + ".jnl"; }

Repair RepairFromJournal(TargetFile& mailbox, const Text& name,
                         const Text& journal, const Text& companion) {
  FileFacts facts;
  if (Files().Inspect(journal.c_str(), &facts) != 0) return Repair::kUnsettled;
  if (!facts.exists) return Repair::kDone;
  Text bytes;
  FileId id;
  Record record;
  if (!ReadJournal(journal, &bytes, &id)) return Repair::kUnsettled;
  if (Parse(bytes, &record)) {
    if (!Settle(mailbox, record, name, journal, companion))
      return Repair::kUnsettled;
  } else if (!Torn(bytes)) {
    return Repair::kUnsettled;
  }
  if (Files().RemoveIfSame(journal.c_str(), id) != 0) return Repair::kUnsettled;
  return Repair::kDone;
}

Journaling WriteJournal(TargetFile& mailbox, const Text& journal,
                        int64_t complete) {
  OpenedFile file;
  if (Files().Open(journal.c_str(), Opening::kCreateOnly, &file) != 0) {
    FileFacts facts;
    bool taken = Files().Inspect(journal.c_str(), &facts) != 0 || facts.exists;
    return taken ? Journaling::kRefused : Journaling::kWithout;
  }
  Record r{mailbox.id(), static_cast<uint64_t>(mailbox.Length()),
           static_cast<uint64_t>(complete)};
  Text line = Format(r);
  int error = Files().Write(file.handle, line.data(), line.size());
  if (error == 0) error = Files().Flush(file.handle);
  if (error == 0) error = Files().FlushFolderOf(journal.c_str());
  if (error == 0) {
    // From here the undo knows the journal, and the journal stays open to
    // be marked after each write.
    mailbox.Journaled(journal, file.id, file.handle);
    return Journaling::kWritten;
  }
  Files().Close(file.handle);
  Files().RemoveIfSame(journal.c_str(), file.id);
  return Journaling::kWithout;
}

}  // namespace msglift
