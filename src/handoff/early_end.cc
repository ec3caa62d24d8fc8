#include "handoff/early_end.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "handoff/channels.h"
#include "platform/file_system.h"

namespace msglift {

namespace {

enum Undo : int { kNone, kCut, kRemove, kDelete };

// Filled while `kind` is kNone and published by storing `kind` last, so
// the undo never sees half a plan.
struct Plan {
  std::atomic<int> kind{kNone};
  OpenedFile file;
  bool holds_file = false;
  uint64_t length = 0;
  // Spool and companion paths are at most 254 bytes long.
  char path[256] = {};
};

Plan g_plan;

void Publish(Undo kind) { g_plan.kind.store(kind, std::memory_order_release); }

void Clear() { g_plan.kind.store(kNone, std::memory_order_release); }

void KeepPath(const Text& path) {
  size_t size = std::min(path.size(), sizeof g_plan.path - 1);
  std::memcpy(g_plan.path, path.data(), size);
  g_plan.path[size] = '\0';
}

bool TakeFile(FileChannel channel) {
  g_plan.holds_file = ChannelFile(channel, &g_plan.file);
  return g_plan.holds_file;
}

void Cut() { Files().Truncate(g_plan.file.handle, g_plan.length); }

void RemoveCreated() { Files().RemoveIfSame(g_plan.path, g_plan.file.id); }

}  // namespace

void UndoByCut(FileChannel channel, int64_t length) {
  Uninterrupted([&] {
    Clear();
    g_plan.length = static_cast<uint64_t>(std::max<int64_t>(length, 0));
    if (TakeFile(channel)) Publish(kCut);
  });
}

void UndoByRemoval(FileChannel channel, const Text& path) {
  Uninterrupted([&] {
    Clear();
    KeepPath(path);
    if (TakeFile(channel)) Publish(kRemove);
  });
}

void UndoFileClosed() {
  Uninterrupted([] { g_plan.holds_file = false; });
}

void UndoByDeleting(const Text& companion) {
  Uninterrupted([&] {
    Clear();
    KeepPath(companion);
    g_plan.holds_file = false;
    Publish(kDelete);
  });
}

void NothingToUndo() { Uninterrupted(Clear); }

void UndoNow() {
  Uninterrupted([] {
    int kind = g_plan.kind.load(std::memory_order_acquire);
    bool cut = kind == kCut && g_plan.holds_file;
    bool remove = kind == kRemove && !g_plan.holds_file;
    if (!cut && !remove) return;
    Clear();
    if (cut) Cut();
    if (remove) RemoveCreated();
  });
}

void UndoEarlyEnd() {
  switch (g_plan.kind.exchange(kNone, std::memory_order_acq_rel)) {
    case kCut:
      if (g_plan.holds_file) Cut();
      break;
    case kRemove:
      // Windows deletes no file that is still open; the program is not
      // going to use the handle again.
      if (g_plan.holds_file) Files().Close(g_plan.file.handle);
      g_plan.holds_file = false;
      RemoveCreated();
      break;
    case kDelete:
      Files().Remove(g_plan.path);
      break;
    default:
      break;
  }
}

}  // namespace msglift
