#include "handoff/target_file.h"

#include <utility>

#include "handoff/channels.h"

namespace msglift {

TargetFile::TargetFile() : live_(plan::Begin()) {}

TargetFile::~TargetFile() {
  if (!live_) return;
  Discard();
  FailureSlot ignored;
  Close(ignored);
  Release();
  plan::End();
}

// These steps change the target's file and the early end's plan, not
// the object's members: none of them is const.
// NOLINTBEGIN(readability-make-member-function-const)
Error TargetFile::Lock(const Text& lock) {
  if (!live_) return Error(kChannelInUse);
  return plan::Lock(lock);
}

void TargetFile::TouchLocks() {
  if (live_) plan::TouchLocks();
}
// NOLINTEND(readability-make-member-function-const)

Error TargetFile::Open(const Text& path, Opening opening) {
  if (!ChannelTakes(path)) return Error(kBadName);
  if (!live_ || open_) return Error(kChannelInUse);
  int error = 0;
  Uninterrupted([&] {
    OpenedFile opened;
    // The system sees the path up to its first zero byte.
    error = Files().Open(path.c_str(), opening, &opened);
    if (error != 0) return;
    open_ = true;
    handle_ = opened.handle;
    id_ = opened.id;
    plan::Opened(opened);
  });
  return Error(error);
}

bool TargetFile::StillAt(const Text& path) const {
  FileFacts facts;
  return open_ && Files().Inspect(path.c_str(), &facts) == 0 && facts.exists &&
         facts.id == id_;
}

void TargetFile::Release() {
  if (!live_) return;
  Uninterrupted([&] {
    plan::Released();
    FailureSlot ignored;
    Close(ignored);
    plan::Unlock();
  });
}

Expected<uint64_t> TargetFile::Length() const {
  uint64_t size = 0;
  if (!open_) return Expected<uint64_t>(Error(kNotOpen));
  if (int error = Files().Size(handle_, &size); error != 0)
    return Expected<uint64_t>(Error(error));
  return size;
}

FileBytes TargetFile::bytes() const { return FileBytes(handle_); }

// NOLINTBEGIN(readability-make-member-function-const): they change the file
Error TargetFile::WriteAt(uint64_t offset, std::string_view bytes) {
  host::WriteHold hold;
  if (!open_) return Error(kNotOpen);
  return Error(Files().WriteAt(handle_, offset, bytes.data(), bytes.size()));
}

Error TargetFile::CutTo(uint64_t length) {
  host::WriteHold hold;
  if (!open_) return Error(kNotOpen);
  int error = Files().Truncate(handle_, length);
  if (error == 0) error = Files().Flush(handle_);
  return Error(error);
}
// NOLINTEND(readability-make-member-function-const)

Error TargetFile::BeginAppend(AppendSection append) {
  // A repair's reads and writes moved the position that Windows writes
  // at: the append must begin at the end, or not at all.
  if (!open_) return Error(kNotOpen);
  if (int error = Files().Seek(handle_, static_cast<int64_t>(append.old_length)); error != 0)
    return Error(error);
  Uninterrupted([&] {
    append_ = std::move(append);
    append_.checksums.clear();
    appending_ = true;
    held_ = false;
    plan::AppendBegun(&append_);
  });
  return Error::Success();
}

Expected<Journaling> TargetFile::JournalAt(const Text& journal,
                                           const ByteSource& message) {
  if (journal.empty()) return Journaling::kWithout;
  FileHandle handle = 0;
  Expected<Journaling> made = MakeJournal(journal, handle_, append_, message, &handle);
  if (!made.failed() && *made == Journaling::kWritten) {
    journal_bytes_ = FileBytes(handle);
    sums_ = JournalSums(&journal_bytes_, kJournalHeader, append_.pieces().Count());
  }
  return made;
}

Error TargetFile::HoldRecord(const ByteSource& message) {
  AppendSection record;
  if (RecordAppend(append_.index, append_.old_length, append_.message_length,
                   append_.lead, message, &record) != 0)
    return Error(kMessageUnreadable);
  Uninterrupted([&] {
    append_.checksums = std::move(record.checksums);
    held_ = true;
    plan::RecordHeld(&append_.checksums);
  });
  return Error::Success();
}

const PieceSums& TargetFile::Sums() const {
  if (held_) {
    held_sums_ = HeldSums(append_.checksums);
    return held_sums_;
  }
  return sums_;
}

// The append's writes lie one after another from its old length on, each
// beginning a piece: the piece a write begins with is counted from where
// the last whole write ended.
void TargetFile::Write(std::string_view bytes, FailureSlot& slot) {
  host::WriteHold hold;
  if (!open_) return slot.Record(kNotOpen);
  if (appending_) {
    const Pieces pieces = append_.pieces();
    const uint64_t before = plan::WriteEnd();
    bool match = false;
    if (int error = MatchPieces(pieces, Sums(), before, pieces.Before(before),
                                bytes, &match);
        error != 0)
      return slot.Record(error);
    if (!match) return slot.Record(kNotJournaled);
  }
  plan::WriteBegins(bytes);
  if (int error = Files().Write(handle_, bytes.data(), bytes.size()); error != 0) {
    slot.Record(error);
    return plan::WriteFailed();
  }
  plan::WriteDone();
}

uint64_t TargetFile::written() const { return plan::WriteEnd() - plan::Start(); }

// Natively each write is appended whole at the file's end (O_APPEND; on
// Windows no other program has the file open), so another program's bytes
// among this run's would shift every write after them: the first piece of
// each write at its place tells, without reading the message back. Where
// the file ends where the append does, no other program's bytes can lie
// among this run's (each would have moved the end on by as many), and the
// first pieces of the first and the last write of the message at their
// place show that nothing cut the file back meanwhile: those two tell
// what all would. Under Wine each write is a look at the end and a write
// at the end found: a writer without a lock that appended between the two
// has its bytes written over by this run's, which stay at their place and
// pass; no check of this run's bytes could see that, and every program
// that takes a lock is kept out by the locks.
Error TargetFile::Whole() const {
  if (!appending_) return Error(kNotOpen);
  const Pieces pieces = append_.pieces();
  const PieceSums& sums = Sums();
  const FileBytes target(handle_);
  auto at_its_place = [&](uint64_t write) {
    const Piece first = pieces.At(write);
    Scan scan = ScanPieces(pieces, sums, target, first.start, pieces.Before(write),
                           first.end, false);
    if (scan.error != 0) return Error(scan.error);
    return Error(scan.end == first.end ? 0 : kMixedIn);
  };
  uint64_t size = 0;
  if (int error = target.Size(&size); error != 0) return Error(error);
  if (size == pieces.complete()) {
    const uint64_t message = pieces.message_end() - pieces.message_start();
    const uint64_t last =
        pieces.message_start() + (message == 0 ? 0 : (message - 1) / kAppendWrite * kAppendWrite);
    if (Error error = at_its_place(pieces.old_length()); error.failed()) return error;
    // A message of one write has its first write for its last.
    if (last == pieces.old_length()) return Error::Success();
    return at_its_place(last);
  }
  for (uint64_t write = pieces.old_length(); write < pieces.complete();
       write = pieces.WriteEnd(write))
    if (Error error = at_its_place(write); error.failed()) return error;
  return Error::Success();
}

// NOLINTBEGIN(readability-make-member-function-const): they change the file and the plan
void TargetFile::Flush(FailureSlot& slot) {
  host::WriteHold hold;
  if (!open_) return slot.Record(kNotOpen);
  if (int error = Files().Flush(handle_); error != 0) slot.Record(error);
}

void TargetFile::Keep(const Text& companion) {
  if (live_) plan::Keep(companion);
}
// NOLINTEND(readability-make-member-function-const)

void TargetFile::Close(FailureSlot& slot) {
  if (!open_) return;
  Uninterrupted([&] {
    const int error = Files().Close(handle_);
    open_ = false;
    plan::Closed();
    if (error != 0) slot.Record(error);
  });
}

void TargetFile::CloseForUndo(void* self) {
  FailureSlot ignored;
  static_cast<TargetFile*>(self)->Close(ignored);
}

bool TargetFile::Discard() {
  if (!live_) return true;
  const bool back = plan::Discard(CloseForUndo, this);
  if (plan::stage() == Stage::kClean) {
    appending_ = false;
    held_ = false;
  }
  return back;
}

}  // namespace msglift
