#include "handoff/channels.h"

#include <map>
#include <utility>

#include "platform/file_system.h"

namespace msglift {

namespace {

struct ChannelRecord {
  OpenedFile file;
  bool at_end = false;
};

// Only the program's own thread touches the table, so it needs no lock:
// the early end, from a signal handler or Windows' control handler thread,
// never reaches a channel.
std::map<FileChannel, ChannelRecord>& Table() {
  static std::map<FileChannel, ChannelRecord> records;
  return records;
}

// The open channel's record, or null; it lives until the channel closes.
ChannelRecord* Find(FileChannel channel) {
  auto it = Table().find(channel);
  return it == Table().end() ? nullptr : &it->second;
}

}  // namespace

bool ChannelTakes(const Text& path) {
  return !path.empty() && path.size() <= kMaxChannelPath &&
         path.find_first_of("*?") == Text::npos;
}

void OpenChannel(const Text& path, FileChannel channel, FailureSlot& slot,
                 Opening opening) {
  if (!ChannelTakes(path)) return slot.Record(kBadName);
  if (channel < 0) return slot.Record(kBadChannel);
  if (Find(channel)) return slot.Record(kChannelInUse);
  ChannelRecord record;
  // The system sees the path up to its first zero byte.
  int error = Files().Open(path.c_str(), opening, &record.file);
  if (error != 0) return slot.Record(error);
  Table()[channel] = std::move(record);
}

bool ChannelFile(FileChannel channel, OpenedFile* file) {
  ChannelRecord* record = Find(channel);
  if (record) *file = record->file;
  return record != nullptr;
}

bool AtEnd(FileChannel channel, FailureSlot& slot) {
  ChannelRecord* record = Find(channel);
  if (!record) {
    slot.Record(kNotOpen);
    return true;
  }
  return record->at_end;
}

std::string_view ReadChunk(FileChannel channel, int32_t count,
                           ByteStore& storage, FailureSlot& slot) {
  ChannelRecord* record = Find(channel);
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
    record->at_end = true;
    slot.Record(error);
    return {};
  }
  record->at_end = got < wanted;
  return {bytes, got};
}

void WriteText(FileChannel channel, std::string_view text, FailureSlot& slot) {
  ChannelRecord* record = Find(channel);
  if (!record) return slot.Record(kNotOpen);
  int error = Files().Write(record->file.handle, text.data(), text.size());
  if (error != 0) return slot.Record(error);
  record->at_end = false;
}

int64_t ChannelLength(FileChannel channel, FailureSlot& slot) {
  ChannelRecord* record = Find(channel);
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
  ChannelRecord* record = Find(channel);
  if (!record) return slot.Record(kNotOpen);
  int error = Files().Seek(record->file.handle, position - 1);
  if (error != 0) return slot.Record(error);
  record->at_end = false;
}

void CutChannel(FileChannel channel, int64_t length, FailureSlot& slot) {
  ChannelRecord* record = Find(channel);
  if (!record) return slot.Record(kNotOpen);
  if (length < 0) return slot.Record(kBadLength);
  int error = Files().Truncate(record->file.handle, static_cast<uint64_t>(length));
  if (error != 0) slot.Record(error);
}

void FlushChannel(FileChannel channel, FailureSlot& slot) {
  ChannelRecord* record = Find(channel);
  if (!record) return slot.Record(kNotOpen);
  int error = Files().Flush(record->file.handle);
  if (error != 0) slot.Record(error);
}

void CloseChannel(FileChannel channel, FailureSlot& slot) {
  auto it = Table().find(channel);
  if (it == Table().end()) return;
  FileHandle handle = it->second.file.handle;
  Table().erase(it);
  int error = Files().Close(handle);
  if (error != 0) slot.Record(error);
}

}  // namespace msglift
