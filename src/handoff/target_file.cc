#include "handoff/target_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/path_limits.h"
#include "handoff/channels.h"

namespace msglift {

namespace {

// A file the plan names, copied so that the early end reads no Text.
struct PlanFile {
  char path[kPlanPathBuffer] = {};
  FileId id;
  bool set = false;
};

// False when `path` does not fit: the plan then does without it.
bool Name(PlanFile& file, std::string_view path, const FileId& id) {
  file.set = false;
  if (path.size() >= sizeof file.path) return false;
  std::memcpy(file.path, path.data(), path.size());
  file.path[path.size()] = '\0';
  file.id = id;
  file.set = true;
  return true;
}

void RemoveNamed(PlanFile& file) {
  if (file.set) Files().RemoveIfSame(file.path, file.id);
  file.set = false;
}

enum Undo { kNothing, kCut, kRemove };

// What an early end undoes. It is changed only while the early end is held
// off, except for the two lengths, which each write moves: `end_high`
// before it, `end_low` once it is through, so a length between the two is
// what this run's writes left, whether the last of them got through or not.
struct Plan {
  Undo undo = kNothing;
  FileHandle handle = 0;
  bool handle_open = false;
  PlanFile made;             // kRemove: the file this run made
  uint64_t cut_to = 0;       // kCut: the length it had
  std::atomic<uint64_t> end_low{0};
  std::atomic<uint64_t> end_high{0};
  bool kept = false;
  PlanFile companion;
  PlanFile journal;
  FileHandle journal_handle = 0;
  bool journal_open = false;
  PlanFile lock;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "a signal handler reads the lengths");

Plan g_plan;
std::atomic<bool> g_undone{false};  // the early end runs once

void SetEnds(uint64_t low, uint64_t high) {
  g_plan.end_high.store(high);
  g_plan.end_low.store(low);
}

bool LengthIsOurs(uint64_t length) {
  return length >= g_plan.end_low.load() && length <= g_plan.end_high.load();
}

// The early end's own undo, on the plan's copy of the handle: the channel
// table is not the handler's to touch.
bool UndoTargetEarly() {
  uint64_t length = 0;
  switch (g_plan.undo) {
    case kCut:
      if (!g_plan.handle_open || Files().Size(g_plan.handle, &length) != 0)
        return false;
      if (length == g_plan.cut_to) return true;
      return LengthIsOurs(length) &&
             Files().Truncate(g_plan.handle, g_plan.cut_to) == 0;
    case kRemove:
      // Windows deletes no file that is still open; the program is not
      // going to use the handle again.
      if (g_plan.handle_open) Files().Close(g_plan.handle);
      g_plan.handle_open = false;
      return Files().RemoveIfSame(g_plan.made.path, g_plan.made.id) == 0;
    default:
      return true;
  }
}

// Windows deletes no file that is still open.
void CloseJournalEarly() {
  if (g_plan.journal_open) Files().Close(g_plan.journal_handle);
  g_plan.journal_open = false;
}

void FinishKept() {
  if (g_plan.companion.set) Files().Remove(g_plan.companion.path);
  g_plan.companion.set = false;
  CloseJournalEarly();
  RemoveNamed(g_plan.journal);
}

}  // namespace

void UndoEarlyEnd() {
  if (g_undone.exchange(true)) return;
  if (g_plan.kept) {
    FinishKept();
  } else if (UndoTargetEarly()) {
    CloseJournalEarly();
    RemoveNamed(g_plan.journal);
  }
  RemoveNamed(g_plan.lock);
}

TargetFile::~TargetFile() {
  Discard();
  CloseJournal();
  FailureSlot ignored;
  Close(ignored);
  Unlock();
}

void TargetFile::CloseJournal() {
  if (!journal_open_) return;
  Uninterrupted([&] {
    g_plan.journal_open = false;
    Files().Close(journal_);
    journal_open_ = false;
  });
}

int TargetFile::Lock(const Text& lock) {
  int error = 0;
  Uninterrupted([&] {
    FileId id;
    error = Files().LockName(lock.c_str(), &id);
    if (error != 0) return;
    locked_ = true;
    lock_ = lock;
    Name(g_plan.lock, lock, id);
  });
  return error;
}

void TargetFile::Unlock() {
  if (!locked_) return;
  Uninterrupted([&] {
    g_plan.lock.set = false;
    Files().UnlockName(lock_.c_str());
    locked_ = false;
  });
}

int TargetFile::Open(const Text& path, Opening opening) {
  FailureSlot slot;
  Uninterrupted([&] {
    OpenChannel(path, kTargetChannel, slot, opening);
    if (slot.failed()) return;
    ChannelFile(kTargetChannel, &opened_);
    open_ = true;
    length_ = ChannelLength(kTargetChannel, slot);
    // Never write anywhere but after the last byte.
    if (!slot.failed()) SeekChannel(kTargetChannel, length_ + 1, slot);
    g_plan.handle = opened_.handle;
    g_plan.handle_open = true;
    g_plan.cut_to = static_cast<uint64_t>(length_);
    SetEnds(g_plan.cut_to, g_plan.cut_to);
    // A made file whose place is too long to keep is emptied instead.
    bool removable =
        opened_.created && Name(g_plan.made, opened_.made_at, opened_.id);
    g_plan.undo = removable ? kRemove : kCut;
  });
  if (slot.failed() && open_) Release();
  return slot.error();
}

bool TargetFile::StillAt(const Text& path) const {
  FileFacts facts;
  return open_ && Files().Inspect(path.c_str(), &facts) == 0 && facts.exists &&
         facts.id == opened_.id;
}

void TargetFile::Release() {
  Uninterrupted([&] {
    g_plan.undo = kNothing;
    g_plan.handle_open = false;
    FailureSlot ignored;
    CloseChannel(kTargetChannel, ignored);
    open_ = false;
  });
  Unlock();
}

int64_t TargetFile::Length() const {
  FailureSlot slot;
  int64_t length = ChannelLength(kTargetChannel, slot);
  return open_ && !slot.failed() ? length : -1;
}

void TargetFile::CutBack(int64_t length, FailureSlot& slot) {
  Uninterrupted([&] {
    CutChannel(kTargetChannel, length, slot);
    if (slot.failed()) return;
    length_ = length;
    g_plan.cut_to = static_cast<uint64_t>(length);
    SetEnds(g_plan.cut_to, g_plan.cut_to);
  });
}

void TargetFile::Journaled(const Text& journal, const FileId& journal_id,
                           FileHandle handle) {
  Uninterrupted([&] {
    Name(g_plan.journal, journal, journal_id);
    journal_ = g_plan.journal_handle = handle;
    journal_open_ = g_plan.journal_open = true;
  });
}

void TargetFile::Write(std::string_view bytes, FailureSlot& slot) {
  host::WriteHold hold;
  uint64_t before = static_cast<uint64_t>(length_ + written_);
  SetEnds(before, before + bytes.size());
  WriteText(kTargetChannel, bytes, slot);
  // Even a write that failed may have left bytes behind.
  if (journal_open_) Files().Touch(journal_);
  if (slot.failed()) return;
  written_ += static_cast<int64_t>(bytes.size());
  SetEnds(before + bytes.size(), before + bytes.size());
}

void TargetFile::Flush(FailureSlot& slot) {
  host::WriteHold hold;
  FlushChannel(kTargetChannel, slot);
}

void TargetFile::Keep(const Text& companion) {
  Uninterrupted([&] {
    kept_ = true;
    g_plan.kept = true;
    g_plan.undo = kNothing;
    if (!companion.empty()) Name(g_plan.companion, companion, FileId());
    FinishKept();
    journal_open_ = false;
  });
}

void TargetFile::Close(FailureSlot& slot) {
  if (!open_) return;
  Uninterrupted([&] {
    g_plan.handle_open = false;
    if (open_) CloseChannel(kTargetChannel, slot);
    open_ = false;
  });
}

bool TargetFile::Discard() {
  if (kept_) return true;
  bool back = true;
  Uninterrupted([&] {
    FailureSlot slot;
    if (g_plan.undo == kCut) {
      // Nothing of this run's there is nothing to cut.
      int64_t now = Length();
      back = open_ && (now == length_ || LengthIsOurs(static_cast<uint64_t>(now)));
      if (back && now != length_) CutChannel(kTargetChannel, length_, slot);
      back = back && !slot.failed();
    } else if (g_plan.undo == kRemove) {
      g_plan.handle_open = false;
      CloseChannel(kTargetChannel, slot);
      open_ = false;
      back = Files().RemoveIfSame(g_plan.made.path, g_plan.made.id) == 0;
    }
    g_plan.undo = kNothing;
    written_ = 0;
    CloseJournalEarly();
    journal_open_ = false;
    if (back) RemoveNamed(g_plan.journal);
    g_plan.journal.set = false;
  });
  return back;
}

}  // namespace msglift
