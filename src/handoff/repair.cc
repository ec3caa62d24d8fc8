#include "handoff/repair.h"

#include <algorithm>
#include <string_view>

#include "handoff/journal_places.h"
#include "platform/file_system.h"

namespace msglift {

namespace {

// Every message of an mbox begins with its envelope line.
bool StartsAMessage(const ByteSource& mailbox, uint64_t at) {
  constexpr std::string_view kFrom = "From ";
  char bytes[5];
  return mailbox.size() >= at + kFrom.size() &&
         mailbox.Read(at, bytes, sizeof bytes) &&
         std::string_view(bytes, sizeof bytes) == kFrom;
}

bool ChecksumIs(const ByteSource& source, uint64_t from, uint64_t to,
           uint32_t sum) {
  uint32_t got = 0;
  return ChecksumOf(source, from, to - from, &got) && got == sum;
}

// The pieces are scanned while each is there and matches, or is zeros
// where a crash lost what was written: what lies before the first that
// does not is the fragment, whatever follows is not the run's.
Judgement JudgeAppend(const AppendSection& append, const ByteSource& mailbox) {
  uint64_t length = mailbox.size();
  uint64_t old = append.old_length;
  if (length < old) return {Verdict::kNotOurs};
  Scan scan = ScanPieces(append, mailbox, old, 0, length, true);
  if (scan.unreadable) return {Verdict::kUncertain};
  if (scan.end == append.pieces().complete() && !scan.lost)
    return {Verdict::kWhole};
  if (scan.end == old) return {Verdict::kNotOurs};
  if (scan.end == length) return {Verdict::kCut, old};
  if (StartsAMessage(mailbox, scan.end))
    return {Verdict::kMove, old, scan.end, length};
  // Bytes that start no message: another's, or the end of a write that a
  // limit stopped at any byte (a kill or a crash stops none but at a
  // piece's end). Nothing tells which.
  return {Verdict::kUncertain};
}

// A move is under way while the bytes past its new end are still those
// it found there; it is through once the saved bytes are at its place.
Judgement JudgeMove(const MoveSection& move, const ByteSource& mailbox) {
  uint64_t length = mailbox.size();
  uint64_t new_end = move.to + move.saved();
  if (length >= move.end && ChecksumIs(mailbox, new_end, move.end, move.tail_checksum))
    return {Verdict::kRedoMove, move.to, move.from, move.end};
  if (length >= new_end && ChecksumIs(mailbox, move.to, new_end, move.saved_checksum))
    return {Verdict::kMoveDone};
  return {Verdict::kNotOurs};
}

// The bytes of an open file.
class HandleBytes : public ByteSource {
 public:
  explicit HandleBytes(FileHandle handle) : handle_(handle) {}
  uint64_t size() const override {
    uint64_t size = 0;
    return Files().Size(handle_, &size) == 0 ? size : 0;
  }
  bool Read(uint64_t at, char* into, size_t count) const override {
    return Files().ReadAt(handle_, at, into, count) == 0;
  }

 private:
  FileHandle handle_;
};

// Copies `count` bytes from `from` in `source` to `to` through `write`, a
// chunk at a time, front to back: a move down never overwrites what it has
// yet to read.
template <typename Write>
bool CopyBytes(const ByteSource& source, uint64_t from, uint64_t count,
               uint64_t to, Write write) {
  char chunk[kAppendWrite];
  for (uint64_t done = 0; done < count;) {
    auto part = static_cast<size_t>(std::min<uint64_t>(count - done, sizeof chunk));
    if (!source.Read(from + done, chunk, part) ||
        !write(to + done, std::string_view(chunk, part)))
      return false;
    done += part;
  }
  return true;
}

struct Journal {
  const Text& name;
  FileHandle handle;
  const ParsedJournal& parsed;
  uint64_t Tail() const {
    if (parsed.moves.empty())
      return kJournalHeader + 4 * parsed.append.checksums.size();
    const MoveSection& last = parsed.moves.back();
    return last.saved_at + last.saved();
  }
};

// Plays a move back from the bytes saved in the journal and puts them on
// the disk: the cut that follows must not reach it before them, or a
// power cut could leave the mailbox shortened with neither the fragment
// nor their bytes at their place, and the journal would find no move to
// finish.
bool PlayBack(TargetFile& mailbox, const Journal& journal,
              const MoveSection& move) {
  HandleBytes saved(journal.handle);
  FailureSlot flushed;
  if (!CopyBytes(saved, move.saved_at, move.saved(), move.to,
                 [&](uint64_t at, std::string_view bytes) {
                   return !mailbox.WriteAt(at, bytes).failed();
                 }))
    return false;
  mailbox.Flush(flushed);
  return !flushed.failed();
}

// Saves the bytes [from, end) in the journal after its last section and
// flushes it, then moves them down to `to` and cuts the mailbox after them:
// a crash at any point leaves the journal to finish the move from.
bool MoveDown(TargetFile& mailbox, const Journal& journal, uint64_t to,
              uint64_t from, uint64_t end) {
  const ByteSource& bytes = mailbox.bytes();
  MoveSection move{to, from, end};
  uint64_t new_end = to + move.saved();
  if (!ChecksumOf(bytes, new_end, end - new_end, &move.tail_checksum) ||
      !ChecksumOf(bytes, from, move.saved(), &move.saved_checksum))
    return false;
  uint64_t at = journal.Tail();
  move.saved_at = at + kJournalHeader;
  Text header = EncodeMoveHeader(move);
  auto save = [&](uint64_t offset, std::string_view part) {
    return Files().WriteAt(journal.handle, offset, part.data(), part.size()) == 0;
  };
  if (!save(at, header) || !CopyBytes(bytes, from, move.saved(), move.saved_at, save) ||
      Files().Truncate(journal.handle, move.saved_at + move.saved()) != 0 ||
      Files().Flush(journal.handle) != 0)
    return false;
  return PlayBack(mailbox, journal, move) && !mailbox.CutTo(new_end).failed();
}

// Ends the mailbox with an empty line, so that the next message starts a
// line of its own after whatever stays before it; only bytes are added.
bool EndWithAnEmptyLine(TargetFile& mailbox) {
  const ByteSource& bytes = mailbox.bytes();
  uint64_t length = bytes.size();
  char last[2] = {};
  auto have = static_cast<size_t>(std::min<uint64_t>(length, 2));
  if (!bytes.Read(length - have, last + 2 - have, have)) return false;
  std::string_view ending =
      last[1] != '\n' ? "\n\n" : last[0] != '\n' ? "\n" : "";
  return !mailbox.WriteAt(length, ending).failed() &&
         !mailbox.CutTo(length + ending.size()).failed();
}

// Finishes the last move; bytes another program put after its end since
// (it was ended between the move and its cut) follow the junk there and
// are moved down in turn.
bool FinishMove(TargetFile& mailbox, const Journal& journal) {
  const MoveSection& move = journal.parsed.moves.back();
  uint64_t new_end = move.to + move.saved();
  uint64_t length = mailbox.bytes().size();
  if (!PlayBack(mailbox, journal, move)) return false;
  if (length == move.end) return !mailbox.CutTo(new_end).failed();
  if (StartsAMessage(mailbox.bytes(), move.end))
    return MoveDown(mailbox, journal, new_end, move.end, length);
  return EndWithAnEmptyLine(mailbox);
}

bool Settle(TargetFile& mailbox, const Journal& journal,
            const Text& companion) {
  Judgement j = Judge(journal.parsed, mailbox.bytes());
  switch (j.verdict) {
    case Verdict::kWhole:
      // The index goes, and its folder is flushed, before the journal.
      if (Files().Remove(companion.c_str()) == 0)
        Files().FlushFolderOf(companion.c_str());
      return true;
    case Verdict::kCut:
      return !mailbox.CutTo(j.to).failed();
    case Verdict::kMove:
      return MoveDown(mailbox, journal, j.to, j.from, j.end);
    case Verdict::kRedoMove:
      return FinishMove(mailbox, journal);
    case Verdict::kUncertain:
      return EndWithAnEmptyLine(mailbox);
    default:
      return true;
  }
}

}  // namespace

Judgement Judge(const ParsedJournal& journal, const ByteSource& mailbox) {
  if (!journal.moves.empty()) return JudgeMove(journal.moves.back(), mailbox);
  return JudgeAppend(journal.append, mailbox);
}

Repair RepairFromJournal(TargetFile& mailbox, const Text& journal,
                         const Text& companion) {
  OpenedFile file;
  int error = OpenJournal(journal, mailbox.handle(), &file);
  if (error == kNoFile) return Repair::kDone;
  if (error == kNotOurs) return Repair::kRefused;
  if (error == kStranger) return Repair::kStranger;
  if (error == kUnreadable) return Repair::kUnreadable;
  // Held by another, or going (Windows keeps a deleted file's name until
  // its last handle closes): another look a moment later tells.
  if (error != 0) return Repair::kHeld;
  ParsedJournal parsed = ParseJournal(HandleBytes(file.handle));
  bool settled = parsed.kind == JournalKind::kTorn ||
                 (parsed.kind == JournalKind::kLive &&
                  Settle(mailbox, {journal, file.handle, parsed}, companion));
  Files().Close(file.handle);
  if (parsed.kind == JournalKind::kForeign) return Repair::kRefused;
  if (!settled || Files().RemoveIfSame(journal.c_str(), file.id) != 0)
    return Repair::kHeld;
  return Repair::kDone;
}

}  // namespace msglift
