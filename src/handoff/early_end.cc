#include "handoff/early_end.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "base/path_limits.h"
#include "handoff/byte_source.h"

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

// What there is to undo, for the program and the early end alike. It is
// changed only while the early end is held off, except for the two ends,
// which each write moves: `end_high` before it, `end_low` once it is
// through, so a length between the two is what this run's writes left,
// whether the last of them got through or not.
struct Plan {
  Stage stage = Stage::kNoTarget;
  bool open = false;  // `handle` is the target file's open handle
  FileHandle handle = 0;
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

// The moves early_end.h draws.
bool MayMove(Stage from, Stage to) {
  switch (from) {
    case Stage::kNoTarget: return to == Stage::kClean;
    case Stage::kClean: return to != Stage::kClean;
    case Stage::kRemove:
    case Stage::kCutBack: return to == Stage::kKept || to == Stage::kClean;
    case Stage::kKept: return to == Stage::kClean;
  }
  return false;
}

// A move the table does not hold is a fault of the program's: the plan
// stays as it was.
bool MoveTo(Stage to) {
  if (g_plan.stage == to) return true;
  const bool may = MayMove(g_plan.stage, to);
  assert(may && "a move between stages that the plan does not know");
  if (may) g_plan.stage = to;
  return may;
}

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
void LetGoOfTheJournal(bool remove) {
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

// How the early end lets go of the target's handle: the run ends, so the
// handle's owner never uses it again.
void CloseAtTheEnd(void*) {
  (void)Files().Close(g_plan.handle);  // the run ends: nothing is lost
  g_plan.open = false;
}

// The one undo, for the early end and Discard alike: true when nothing of
// this run's stays in the target. A file closed already can be cut back no
// more: only one to which this run wrote nothing is as it was. Safe in a
// signal handler.
bool UndoTarget(void (*close)(void* owner), void* owner) {
  const Stage stage = g_plan.stage;
  if (stage != Stage::kRemove && stage != Stage::kCutBack) return true;
  if (!g_plan.open && stage == Stage::kCutBack)
    return g_plan.end_high.load() == g_plan.start;
  uint64_t size = g_plan.start;
  if (g_plan.open && Files().Size(g_plan.handle, &size) != 0) return false;
  if (size != g_plan.start && !ThisRunsTail(size)) return false;
  if (stage == Stage::kRemove) {
    // Windows deletes no file that is still open.
    if (g_plan.open) close(owner);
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
  LetGoOfTheJournal(true);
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
  if (g_plan.stage == Stage::kKept)
    FinishKept();
  else
    LetGoOfTheJournal(UndoTarget(CloseAtTheEnd, nullptr));
  for (PlanFile& lock : g_plan.locks) RemoveNamed(lock);
}

namespace plan {

bool Begin() {
  bool begun = false;
  Uninterrupted([&] {
    if (g_plan.stage != Stage::kNoTarget) return;
    begun = MoveTo(Stage::kClean);
  });
  return begun;
}

// The plan is the next target file's: none of this one's append, which
// goes with it, and none of its keeping.
void End() {
  Uninterrupted([] {
    if (!MoveTo(Stage::kNoTarget)) return;
    g_plan.open = false;
    g_plan.append = nullptr;
    g_plan.held = nullptr;
    g_plan.start = 0;
    SetEnds(0, 0);
  });
}

Stage stage() { return g_plan.stage; }

Error Lock(const Text& lock) {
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
void TouchLocks() {
  for (const PlanFile& lock : g_plan.locks)
    if (lock.set) (void)Files().TouchName(lock.path, lock.id);
}

// The last taken first, as the locks of nested holds go; one that stays
// is stale once the run is gone.
void Unlock() {
  Uninterrupted([] {
    for (size_t i = kMostLocks; i-- > 0;) {
      PlanFile& lock = g_plan.locks[i];
      if (lock.set) (void)Files().UnlockName(lock.path, lock.id);
      Clear(lock);
    }
  });
}

// A made file whose place is too long to keep is emptied instead.
void Opened(const OpenedFile& file) {
  Uninterrupted([&] {
    g_plan.open = true;
    g_plan.handle = file.handle;
    g_plan.start = 0;
    SetEnds(0, 0);
    if (!file.created)
      MoveTo(Stage::kClean);
    else
      MoveTo(Name(g_plan.made, file.made_at, file.id) ? Stage::kRemove
                                                       : Stage::kCutBack);
  });
}

void Closed() {
  Uninterrupted([] { g_plan.open = false; });
}

void Released() {
  Uninterrupted([] { MoveTo(Stage::kClean); });
}

void AppendBegun(const AppendSection* append) {
  Uninterrupted([&] {
    g_plan.append = append;
    g_plan.held = nullptr;
    g_plan.start = append->old_length;
    SetEnds(g_plan.start, g_plan.start);
    if (g_plan.stage != Stage::kRemove) MoveTo(Stage::kCutBack);
  });
}

void RecordHeld(const std::vector<uint32_t>* sums) {
  Uninterrupted([&] { g_plan.held = sums; });
}

bool JournalMade(const Text& path, const OpenedFile& file) {
  bool named = Name(g_plan.journal, path, file.id);
  g_plan.journal_handle = file.handle;
  g_plan.journal_open = true;
  return named;
}

void LetGoOfJournal(bool remove) {
  Uninterrupted([&] { LetGoOfTheJournal(remove); });
}

uint64_t WriteEnd() { return g_plan.end_low.load(); }
uint64_t Start() { return g_plan.start; }

void WriteBegins(std::string_view bytes) {
  const uint64_t before = g_plan.end_low.load();
  g_plan.writing = bytes;
  SetEnds(before, before + bytes.size());
}

void WriteDone() {
  const uint64_t after = g_plan.end_high.load();
  SetEnds(after, after);
}

// What the failed write left counts as this run's only as far as it is
// the start of its bytes, judged now, while they are at hand.
void WriteFailed() {
  const uint64_t before = g_plan.end_low.load();
  uint64_t size = 0;
  bool ours = g_plan.open && Files().Size(g_plan.handle, &size) == 0 &&
              ThisRunsTail(size);
  uint64_t end = ours ? size : before;
  Uninterrupted([&] {
    SetEnds(end, end);
    g_plan.writing = {};
  });
}

void Keep(const Text& companion) {
  Uninterrupted([&] {
    if (!MoveTo(Stage::kKept)) return;
    if (!companion.empty()) Name(g_plan.companion, companion, FileId());
    FinishKept();
  });
}

bool Discard(void (*close)(void* owner), void* owner) {
  if (g_plan.stage == Stage::kKept ||
      (g_plan.stage == Stage::kClean && !g_plan.journal.set))
    return true;
  bool back = true;
  Uninterrupted([&] {
    back = UndoTarget(close, owner);
    // A journal of a file not put back stays for the next run.
    LetGoOfTheJournal(back);
    MoveTo(Stage::kClean);
    g_plan.append = nullptr;
    g_plan.held = nullptr;
  });
  return back;
}

}  // namespace plan

}  // namespace msglift
