// Numbered file channels: the file layer both hand-offs move a message
// through.
//
// Every file opens as bytes, read and write with a fall-back to read only,
// held against other programs while it is open (FileSystem::Open), created
// when missing where the opening allows it, never cut short by opening or
// closing. Positions count from 1. No operation shows anything or stops the
// run: a failure writes an error number into the caller's FailureSlot and the
// operation returns at once with an empty or zero result.
#ifndef MSGLIFT_HANDOFF_CHANNELS_H_
#define MSGLIFT_HANDOFF_CHANNELS_H_

#include <cstdint>

#include "base/failure.h"
#include "base/path_limits.h"
#include "base/text.h"
#include "platform/file_system.h"

namespace msglift {

// The message's channel. The file a hand-off writes is no channel's: its
// target file (target_file.h) holds it.
inline constexpr FileChannel kMessageChannel = 1;

// Whether a channel, or a target file, takes the name `path`: not empty,
// no wildcard, not longer than kMaxChannelPath.
bool ChannelTakes(const Text& path);

// Only regular disk files open; `opening` says whether the file may be
// there already.
void OpenChannel(const Text& path, FileChannel channel, FailureSlot& slot,
                 Opening opening = Opening::kOpenOrCreate);

// What the open of an open channel found: its handle, which file it is, and
// whether the open created it. False for a closed channel.
bool ChannelFile(FileChannel channel, OpenedFile* file);

// True once a read came back short. A closed channel counts as at its end,
// so copy loops always finish.
bool AtEnd(FileChannel channel, FailureSlot& slot);

// One read of at most `count` bytes into `storage`, which a copy loop
// reuses from chunk to chunk. Returns the bytes read, which live in
// `storage` until its next use. A short read, or a failed one, sets the
// at-end mark.
std::string_view ReadChunk(FileChannel channel, int32_t count,
                           ByteStore& storage, FailureSlot& slot);

void WriteText(FileChannel channel, std::string_view text, FailureSlot& slot);

// Length in bytes.
int64_t ChannelLength(FileChannel channel, FailureSlot& slot);

// Moves to `position` (1 is the first byte, length + 1 just past the last).
void SeekChannel(FileChannel channel, int64_t position, FailureSlot& slot);

// Ends the file after its first `length` bytes, wherever the position is.
void CutChannel(FileChannel channel, int64_t length, FailureSlot& slot);

// Returns once the channel's bytes are on the disk.
void FlushChannel(FileChannel channel, FailureSlot& slot);

// Closing a closed channel does nothing and records nothing.
void CloseChannel(FileChannel channel, FailureSlot& slot);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_CHANNELS_H_
