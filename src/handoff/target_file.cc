#include "handoff/target_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/path_limits.h"
#include "handoff/channels.h"

namespace msglift {

namespace {

// The paths of the files the plan names (the made file, the companion,
// the journal, the locks), copied so that the early end reads no Text.
// They lie apart from the plan's flags: every look at the locks (each
// Lock, each Release) then reads the one page the flags lie on, not a
// page a lock, and the memory of a path never named is never touched.
char g_plan_paths[3 + kMostLocks][kPlanPathBuffer];

// A file the plan names, its path in g_plan_paths.
struct PlanFile {
  explicit constexpr PlanFile(char* buffer) : path(buffer) {}
  bool set = false;
  FileId id;
  char* path;
};

// A flag written only when it changes.
void Clear(PlanFile& file) {
  if (file.set) file.set = false;
}

// False when `path` does not fit: the plan then does without it.
bool Name(PlanFile& file, std::string_view path, const FileId& id) {
  Clear(file);
  if (path.size() >= kPlanPathBuffer) return false;
  std::memcpy(file.path, path.data(), path.size());
  file.path[path.size()] = '\0';
  file.id = id;
  file.set = true;
  return true;
}

// A journal that cannot be removed stays for the next run, which finds its
// work done; a lock file that cannot be, stale once this run is gone.
void RemoveNamed(PlanFile& file) {
  if (file.set) (void)Files().RemoveIfSame(file.path, file.id);
  Clear(file);
}

enum Undo { kNothing, kCut, kRemove };

// What there is to undo, for the program and the early end alike. It is
// changed only while the early end is held off, except for the two ends,
// which each write moves: `end_high` before it, `end_low` once it is
// through, so a length between the two is what this run's writes left,
// whether the last of them got through or not.
struct Plan {
  bool open = false;  // `handle` is the target channel's file
  FileHandle handle = 0;
  FileId id;
  Undo undo = kNothing;
  PlanFile made{g_plan_paths[0]};  // kRemove: the file this run made
  uint64_t start = 0;  // the length the undo puts back
  std::atomic<uint64_t> end_low{0};
  std::atomic<uint64_t> end_high{0};
  const AppendSection* append = nullptr;  // what a journaled append writes
  // Where its checksums are: the journal's file, open while the append
  // runs and read back a block at a time; or, where no journal could be
  // made, the record held in memory.
  bool journal_open = false;
  FileHandle journal_handle = 0;
  const std::vector<uint32_t>* held = nullptr;
  // The bytes the write in progress writes at `end_low`: where it stopped
  // part way, what it left is told from another program's by them.
  std::string_view writing;
  bool kept = false;
  PlanFile companion{g_plan_paths[1]};
  PlanFile journal{g_plan_paths[2]};
  // In the order they were taken.
  PlanFile locks[kMostLocks] = {
      PlanFile(g_plan_paths[3]), PlanFile(g_plan_paths[4]),
      PlanFile(g_plan_paths[5]), PlanFile(g_plan_paths[6]),
      PlanFile(g_plan_paths[7]), PlanFile(g_plan_paths[8]),
      PlanFile(g_plan_paths[9]), PlanFile(g_plan_paths[10])};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "a signal handler reads the ends");

// In zeroed memory, none of it written before the run's first step.
constinit Plan g_plan;
std::atomic<bool> g_undone{false};  // the early end runs once

void SetEnds(uint64_t low, uint64_t high) {
  g_plan.end_high.store(high);
  g_plan.end_low.store(low);
}

// The append's checksums where the plan has them: a reader of its own
// (its block apart from any other's), so that the early end shares none
// with the program. Safe in a signal handler.
class PlanSums : public PieceSums {
 public:
  PlanSums()
      : file_(g_plan.journal_handle),
        journal_(&file_, kJournalHeader,
                 g_plan.append != nullptr ? g_plan.append->pieces().Count() : 0) {}
  int Get(uint64_t index, uint32_t* sum) const override {
    if (g_plan.held != nullptr) return HeldSums(*g_plan.held).Get(index, sum);
    if (g_plan.journal_open) return journal_.Get(index, sum);
    return kNotJournaled;
  }

 private:
  FileBytes file_;
  JournalSums journal_;
};

// Lets go of the journal's file, and removes the journal where `remove`:
// Windows deletes no file that is still open. Safe in a signal handler.
void LetGoOfJournal(bool remove) {
  if (g_plan.journal_open) (void)Files().Close(g_plan.journal_handle);  // read only since its flush
  g_plan.journal_open = false;
  if (remove) RemoveNamed(g_plan.journal);
  Clear(g_plan.journal);
}

// Whether the target's bytes [from, to) are the start of what the write
// in progress writes from `from` on: the part of it that got through
// before it was stopped (a file-size limit or a full disk stops one at any
// byte). Safe in a signal handler.
bool WritingBegins(uint64_t from, uint64_t to) {
  const uint64_t at = g_plan.end_low.load();
  const std::string_view writing = g_plan.writing;
  if (from < at || to - at > writing.size()) return false;
  char bytes[kPieceAlign];
  const FileBytes target(g_plan.handle);
  while (from < to) {
    auto count = static_cast<size_t>(std::min<uint64_t>(to - from, sizeof bytes));
    if (target.Read(from, bytes, count) != 0 ||
        std::memcmp(bytes, writing.data() + (from - at), count) != 0)
      return false;
    from += count;
  }
  return true;
}

// Whether the bytes from the end of this run's last whole write to
// `size`, the file's length now, are this run's: within what its writes
// left; for a journaled append, the pieces the journal names, whole at
// their place; and what follows them, the start of the write in progress.
// Another program's bytes, appended while this run's write had yet to
// begin, are none of these. The target is open.
bool ThisRunsTail(uint64_t size) {
  uint64_t low = g_plan.end_low.load();
  if (size < low || size > g_plan.end_high.load()) return false;
  if (size == low) return true;
  uint64_t from = low;
  if (g_plan.append != nullptr && (g_plan.journal_open || g_plan.held != nullptr)) {
    const Pieces pieces = g_plan.append->pieces();
    const PlanSums sums;
    Scan scan = ScanPieces(pieces, sums, FileBytes(g_plan.handle), low,
                           pieces.Before(low), size, false);
    if (scan.error != 0) return false;
    from = scan.end;
  }
  return from == size || WritingBegins(from, size);
}

// After a write that failed: what it left counts as this run's only as far
// as it is the start of its bytes, judged now, while they are at hand.
void SettleFailedWrite(uint64_t before) {
  uint64_t size = 0;
  bool ours = g_plan.open && Files().Size(g_plan.handle, &size) == 0 &&
              ThisRunsTail(size);
  uint64_t end = ours ? size : before;
  Uninterrupted([&] {
    SetEnds(end, end);
    g_plan.writing = {};
  });
}

// How the undo lets go of the target's handle: the early end closes it
// itself, since the channel table is not the handler's to touch; the
// program closes it through its channel.
void CloseDirectly() {
  (void)Files().Close(g_plan.handle);  // the run ends: nothing is lost
  g_plan.open = false;
}

void CloseThroughChannel() {
  FailureSlot ignored;
  CloseChannel(kTargetChannel, ignored);
  g_plan.open = false;
}

// The one undo, for the early end and Discard() alike: true when nothing
// of this run's stays in the target. A file closed already can be cut back
// no more: only one to which this run wrote nothing is as it was. Safe in a
// signal handler.
bool UndoTarget(void (*close)()) {
  if (g_plan.undo == kNothing) return true;
  if (!g_plan.open && g_plan.undo == kCut)
    return g_plan.end_high.load() == g_plan.start;
  uint64_t size = g_plan.start;
  if (g_plan.open && Files().Size(g_plan.handle, &size) != 0) return false;
  if (size != g_plan.start && !ThisRunsTail(size)) return false;
  if (g_plan.undo == kRemove) {
    // Windows deletes no file that is still open.
    if (g_plan.open) close();
    return Files().RemoveIfSame(g_plan.made.path, g_plan.made.id) == 0;
  }
  if (size == g_plan.start) return true;
  // A cut that is not on the disk before the journal goes could come back
  // after a crash with no journal left to repair it.
  return g_plan.open && Files().Truncate(g_plan.handle, g_plan.start) == 0 &&
         Files().Flush(g_plan.handle) == 0;
}

// The companion's deletion reaches the disk before the journal goes: a
// crash between the two must not bring an old index back beside a
// changed mailbox with nothing left to tell.
void FinishKept() {
  if (g_plan.companion.set) DeleteCompanion(g_plan.companion.path);
  Clear(g_plan.companion);
  LetGoOfJournal(true);
}

}  // namespace

// A regular file, whoever holds it (Windows deletes none that is held or
// read-only). One that stays is the reader's to rebuild, as the manual
// says; a folder that refuses the flush (some file systems do) is the best
// it allows.
void DeleteCompanion(const char* path) {
  FileFacts facts;
  if (Files().Inspect(path, &facts) == 0 && facts.exists && facts.disk &&
      Files().RemoveIfSame(path, facts.id) == 0)
    (void)Files().FlushFolderOf(path);
}

// After a fault the plan itself may be what the fault damaged: nothing is
// cut or removed by it but the lock files, which, each removed only while
// it is the file this run made, are harmless to try; the journal stays for
// the next run.
void UndoEarlyEnd(bool fault) {
  if (g_undone.exchange(true)) return;
  if (fault) {
    for (PlanFile& lock : g_plan.locks) RemoveNamed(lock);
    return;
  }
  if (g_plan.kept)
    FinishKept();
  else
    LetGoOfJournal(UndoTarget(CloseDirectly));
  for (PlanFile& lock : g_plan.locks) RemoveNamed(lock);
}

TargetFile::~TargetFile() {
  Discard();
  FailureSlot ignored;
  Close(ignored);
  Release();
  // The plan is the next target file's: none of this one's append, which
  // goes with it, and none of its keeping.
  if (g_plan.append == nullptr && g_plan.held == nullptr && !g_plan.kept) return;
  Uninterrupted([] {
    g_plan.append = nullptr;
    g_plan.held = nullptr;
    g_plan.kept = false;
  });
}

Error TargetFile::Lock(const Text& lock) {
  int error = 0;
  Uninterrupted([&] {
    PlanFile* free = nullptr;
    for (PlanFile& held : g_plan.locks)
      if (!held.set && free == nullptr) free = &held;
    if (free == nullptr) {
      error = kBadName;
      return;
    }
    FileId id;
    error = Files().LockName(lock.c_str(), &id);
    if (error != 0) return;
    // A lock the early end could not name would outlive the run.
    if (!Name(*free, lock, id)) {
      (void)Files().UnlockName(lock.c_str(), id);  // stale once the run is gone
      error = kBadName;
    }
  });
  return Error(error);
}

// A lock that cannot be touched now is touched at the next chunk.
void TargetFile::TouchLocks() {
  for (const PlanFile& lock : g_plan.locks)
    if (lock.set) (void)Files().TouchName(lock.path, lock.id);
}

Error TargetFile::Open(const Text& path, Opening opening) {
  FailureSlot slot;
  Uninterrupted([&] {
    OpenChannel(path, kTargetChannel, slot, opening);
    if (slot.failed()) return;
    OpenedFile opened;
    ChannelFile(kTargetChannel, &opened);
    g_plan.open = true;
    g_plan.handle = opened.handle;
    g_plan.id = opened.id;
    g_plan.start = 0;
    SetEnds(0, 0);
    // A made file whose place is too long to keep is emptied instead.
    if (opened.created)
      g_plan.undo =
          Name(g_plan.made, opened.made_at, opened.id) ? kRemove : kCut;
    else
      g_plan.undo = kNothing;
  });
  return Error(slot.error());
}

bool TargetFile::StillAt(const Text& path) const {
  FileFacts facts;
  return g_plan.open && Files().Inspect(path.c_str(), &facts) == 0 &&
         facts.exists && facts.id == g_plan.id;
}

void TargetFile::Release() {
  Uninterrupted([&] {
    g_plan.undo = kNothing;
    if (g_plan.open) CloseThroughChannel();
    // The last taken first, as the locks of nested holds go; one that
    // stays is stale once the run is gone.
    for (size_t i = kMostLocks; i-- > 0;) {
      PlanFile& lock = g_plan.locks[i];
      if (lock.set) (void)Files().UnlockName(lock.path, lock.id);
      Clear(lock);
    }
  });
}

FileHandle TargetFile::handle() const { return g_plan.handle; }
const FileId& TargetFile::id() const { return g_plan.id; }

Expected<uint64_t> TargetFile::Length() const {
  uint64_t size = 0;
  if (!g_plan.open) return Expected<uint64_t>(Error(kNotOpen));
  if (int error = Files().Size(g_plan.handle, &size); error != 0)
    return Expected<uint64_t>(Error(error));
  return size;
}

FileBytes TargetFile::bytes() const { return FileBytes(g_plan.handle); }

Error TargetFile::WriteAt(uint64_t offset, std::string_view bytes) {
  host::WriteHold hold;
  if (!g_plan.open) return Error(kNotOpen);
  return Error(Files().WriteAt(g_plan.handle, offset, bytes.data(), bytes.size()));
}

Error TargetFile::CutTo(uint64_t length) {
  host::WriteHold hold;
  if (!g_plan.open) return Error(kNotOpen);
  int error = Files().Truncate(g_plan.handle, length);
  if (error == 0) error = Files().Flush(g_plan.handle);
  return Error(error);
}

namespace {

// The body of a journal, written a block at a time from its header's end
// on as the checksums are taken, each write one the early end does not
// meet half-way.
class JournalBody : public BodySink {
 public:
  explicit JournalBody(FileHandle journal) : journal_(journal) {}
  int Take(std::string_view bytes) override {
    host::WriteHold hold;
    return Files().Write(journal_, bytes.data(), bytes.size());
  }

 private:
  FileHandle journal_;
};

// The journal's bytes, the checksums taken from `message` as they go: the
// body first, then the header, then one flush. kMessageUnreadable where
// the message could not be read.
int FillJournal(FileHandle journal, const AppendSection& append,
                const ByteSource& message) {
  JournalBody body(journal);
  uint32_t sealed = 0;
  bool unread = false;
  if (int error = Files().Seek(journal, kJournalHeader); error != 0) return error;
  if (int error = StreamAppend(append, message, body, &sealed, &unread); error != 0)
    return unread ? kMessageUnreadable : error;
  const Text header = EncodeAppendHeader(append, sealed);
  host::WriteHold hold;
  if (int error = Files().WriteAt(journal, 0, header.data(), header.size()); error != 0)
    return error;
  return Files().Flush(journal);
}

// Makes the journal and puts it on the disk; the plan knows it from the
// moment it exists (the open that makes it and the naming are one step
// for the early end), so an early end never leaves one that this run made
// for an append that never began. It stays open for the checks of the
// writes, which read its checksums back. A journal that could be made but
// not written or flushed (a full disk) is no reason to append without one:
// the append fails instead, before its first byte.
Expected<Journaling> WriteJournal(const Text& journal, const AppendSection& append,
                                  const ByteSource& message) {
  OpenedFile file;
  int opened = 0;
  bool named = false;
  Uninterrupted([&] {
    opened = Files().Open(journal.c_str(), Opening::kCreateOnly, &file);
    if (opened != 0) return;
    named = Name(g_plan.journal, journal, file.id);
    g_plan.journal_handle = file.handle;
    g_plan.journal_open = true;
  });
  if (opened != 0) {
    FileFacts facts;
    bool taken = Files().Inspect(journal.c_str(), &facts) != 0 || facts.exists;
    return taken ? Journaling::kRefused : Journaling::kWithout;
  }
  // Whoever may write the mailbox may act on its journal (another user of
  // a shared mailbox, after a kill), and no one else may read it. One the
  // mailbox's owner could not remove there is no place for it.
  int error = Files().ShareAs(journal.c_str(), file.handle, g_plan.handle) == kStranger
                  ? kStranger
                  : named ? 0 : kBadName;
  if (error == 0) error = FillJournal(file.handle, append, message);
  if (error != 0) {
    // One that stays is torn: the next run removes it, as an append that
    // never began.
    Uninterrupted([] { LetGoOfJournal(true); });
    if (error == kStranger) return Journaling::kWithout;
    return Expected<Journaling>(Error(error));
  }
  // A folder that cannot be flushed (some file systems refuse it) keeps
  // the journal all the same: it is the best this folder allows.
  (void)Files().FlushFolderOf(journal.c_str());
  return Journaling::kWritten;
}

}  // namespace

Error TargetFile::BeginAppend(AppendSection append) {
  // A repair's reads and writes moved the position that Windows writes
  // at: the append must begin at the end, or not at all.
  FailureSlot slot;
  SeekChannel(kTargetChannel, static_cast<int64_t>(append.old_length) + 1, slot);
  if (slot.failed()) return Error(slot.error());
  Uninterrupted([&] {
    append_ = std::move(append);
    append_.checksums.clear();
    next_piece_ = 0;
    g_plan.append = &append_;
    g_plan.held = nullptr;
    g_plan.start = append_.old_length;
    SetEnds(g_plan.start, g_plan.start);
    if (g_plan.undo != kRemove) g_plan.undo = kCut;
  });
  return Error::Success();
}

Expected<Journaling> TargetFile::JournalAt(const Text& journal,
                                           const ByteSource& message) {
  if (journal.empty()) return Journaling::kWithout;
  Expected<Journaling> made = WriteJournal(journal, append_, message);
  if (!made.failed() && *made == Journaling::kWritten) {
    journal_bytes_ = FileBytes(g_plan.journal_handle);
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
    g_plan.held = &append_.checksums;
  });
  return Error::Success();
}

const PieceSums& TargetFile::Sums() const {
  if (g_plan.held != nullptr) {
    held_sums_ = HeldSums(*g_plan.held);
    return held_sums_;
  }
  return sums_;
}

void TargetFile::Write(std::string_view bytes, FailureSlot& slot) {
  host::WriteHold hold;
  uint64_t before = g_plan.end_low.load();
  uint64_t after = before + bytes.size();
  uint64_t next = next_piece_;
  if (g_plan.append != nullptr) {
    const Pieces pieces = g_plan.append->pieces();
    bool match = false;
    if (int error = MatchPieces(pieces, Sums(), before, next, bytes, &match); error != 0)
      return slot.Record(error);
    if (!match) return slot.Record(kNotJournaled);
    next = pieces.Before(after);
  }
  g_plan.writing = bytes;
  SetEnds(before, after);
  WriteText(kTargetChannel, bytes, slot);
  if (slot.failed()) return SettleFailedWrite(before);
  SetEnds(after, after);
  next_piece_ = next;
}

uint64_t TargetFile::written() const {
  return g_plan.end_low.load() - g_plan.start;
}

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
  if (g_plan.append == nullptr) return Error(kNotOpen);
  const Pieces pieces = append_.pieces();
  const PieceSums& sums = Sums();
  const FileBytes target(g_plan.handle);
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

void TargetFile::Flush(FailureSlot& slot) {
  host::WriteHold hold;
  FlushChannel(kTargetChannel, slot);
}

void TargetFile::Keep(const Text& companion) {
  Uninterrupted([&] {
    g_plan.kept = true;
    g_plan.undo = kNothing;
    if (!companion.empty()) Name(g_plan.companion, companion, FileId());
    FinishKept();
  });
}

void TargetFile::Close(FailureSlot& slot) {
  if (!g_plan.open) return;
  Uninterrupted([&] {
    CloseChannel(kTargetChannel, slot);
    g_plan.open = false;
  });
}

bool TargetFile::Discard() {
  if (g_plan.kept || (g_plan.undo == kNothing && !g_plan.journal.set))
    return true;
  bool back = true;
  Uninterrupted([&] {
    back = UndoTarget(CloseThroughChannel);
    // A journal of a file not put back stays for the next run.
    LetGoOfJournal(back);
    g_plan.undo = kNothing;
    g_plan.append = nullptr;
    g_plan.held = nullptr;
  });
  return back;
}

}  // namespace msglift
