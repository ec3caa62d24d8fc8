#include "handoff/channels.h"

#include <map>
#include <optional>

#include "platform/file_system.h"
#include "platform/spin_lock.h"

namespace msglift {

namespace {

struct ChannelRecord {
  OpenedFile file;
  bool at_end = false;
};

struct ChannelTable {
  SpinLock lock;
  std::map<FileChannel, ChannelRecord> records;
};

ChannelTable& Table() {
  static ChannelTable table;
  return table;
}

// A copy of the channel's record, taken under the table lock.
std::optional<ChannelRecord> Find(FileChannel channel) {
  ChannelTable& table = Table();
  LockHold hold(table.lock);
  auto it = table.records.find(channel);
  if (it == table.records.end()) return std::nullopt;
  return it->second;
}

void SetAtEnd(FileChannel channel, bool at_end) {
  ChannelTable& table = Table();
  LockHold hold(table.lock);
  auto it = table.records.find(channel);
  if (it != table.records.end()) it->second.at_end = at_end;
}

bool IsBadName(const Text& path) {
  return path.empty() || path.size() > kMaxChannelPath ||
         path.find_first_of("*?") != Text::npos;
}

}  // namespace

void OpenChannel(const Text& path, FileChannel channel, FailureSlot& slot,
                 Opening opening) {
  LockHold hold(FileServiceLock());
  if (IsBadName(path)) return slot.Record(kBadName);
  if (channel < 0) return slot.Record(kBadChannel);
  if (Find(channel)) return slot.Record(kChannelInUse);
  ChannelRecord record;
  // The system sees the path up to its first zero byte.
  int error = Files().Open(path.c_str(), opening, &record.file);
  if (error != 0) return slot.Record(error);
  ChannelTable& table = Table();
  LockHold table_hold(table.lock);
  table.records[channel] = record;
}

bool ChannelFile(FileChannel channel, OpenedFile* file) {
  std::optional<ChannelRecord> record = Find(channel);
  if (record) *file = record->file;
  return record.has_value();
}

bool AtEnd(FileChannel channel, FailureSlot& slot) {
  std::optional<ChannelRecord> record = Find(channel);
  if (!record) {
    slot.Record(kNotOpen);
    return true;
  }
  return record->at_end;
}

std::string_view ReadChunk(FileChannel channel, int32_t count,
                           ByteStore& storage, FailureSlot& slot) {
  std::optional<ChannelRecord> record = Find(channel);
  if (!record) {
    slot.Record(kNotOpen);
    return {};
  }
  size_t wanted = count > 0 ? static_cast<size_t>(count) : 0;
  char* bytes = storage.Room(wanted);
  size_t got = 0;
  int error = Files().Read(record->file.handle, bytes, wanted, &got);
  if (error != 0) {
    // A read that keeps failing must still end the copy loops.
    SetAtEnd(channel, true);
    slot.Record(error);
    return {};
  }
  SetAtEnd(channel, got < wanted);
  return {bytes, got};
}

void WriteText(FileChannel channel, std::string_view text, FailureSlot& slot) {
  std::optional<ChannelRecord> record = Find(channel);
  if (!record) return slot.Record(kNotOpen);
  int error = Files().Write(record->file.handle, text.data(), text.size());
  if (error != 0) return slot.Record(error);
  SetAtEnd(channel, false);
}

int64_t ChannelLength(FileChannel channel, FailureSlot& slot) {
  std::optional<ChannelRecord> record = Find(channel);
  if (!record) {
    slot.Record(kNotOpen);
    return 0;
  }
  uint64_t size = 0;
  int error = Files().Size(record->file.handle, &size);
  if (error != 0) {
    slot.Record(error);
    return 0;
  }
  return static_cast<int64_t>(size);
}

void SeekChannel(FileChannel channel, int64_t position, FailureSlot& slot) {
  std::optional<ChannelRecord> record = Find(channel);
  if (!record) return slot.Record(kNotOpen);
  int error = Files().Seek(record->file.handle, position - 1);
  if (error != 0) return slot.Record(error);
  SetAtEnd(channel, false);
}

void CutChannel(FileChannel channel, int64_t length, FailureSlot& slot) {
  std::optional<ChannelRecord> record = Find(channel);
  if (!record) return slot.Record(kNotOpen);
  if (length < 0) return slot.Record(kBadLength);
  int error = Files().Truncate(record->file.handle, static_cast<uint64_t>(length));
  if (error != 0) slot.Record(error);
}

void FlushChannel(FileChannel channel, FailureSlot& slot) {
  std::optional<ChannelRecord> record = Find(channel);
  if (!record) return slot.Record(kNotOpen);
  int error = Files().Flush(record->file.handle);
  if (error != 0) slot.Record(error);
}

void CloseChannel(FileChannel channel, FailureSlot& slot) {
  ChannelRecord record;
  {
    ChannelTable& table = Table();
    LockHold hold(table.lock);
    auto it = table.records.find(channel);
    if (it == table.records.end()) return;
    record = it->second;
    table.records.erase(it);
  }
  int error = Files().Close(record.file.handle);
  if (error != 0) slot.Record(error);
}

}  // namespace msglift
