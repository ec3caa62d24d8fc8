// What the two hand-offs share: the copy from channel 1 to channel 2, the
// checks made before either file is touched, and the way they tell the
// user that something went wrong.
#ifndef MSGLIFT_HANDOFF_COPY_H_
#define MSGLIFT_HANDOFF_COPY_H_

#include "front/text.h"
#include "handoff/channels.h"
#include "handoff/early_end.h"

namespace msglift {

inline constexpr FileChannel kMessageChannel = 1;
inline constexpr FileChannel kTargetChannel = 2;
inline constexpr int32_t kChunkSize = 32000;

// Longest path the channels hold.
inline constexpr size_t kMaxChannelPath = 255;

// Failures of the two sides of a copy, kept apart so each gets its report.
struct CopyFailures {
  FailureSlot message;
  FailureSlot target;
  int64_t written = 0;  // bytes that reached the target
  bool any() const { return message.failed() || target.failed(); }
};

// Copies the message channel to the target channel in chunks, each passed
// through `transform`, then writes one LF. Stops at the first failure.
// Each write is whole before an early end may undo it.
template <typename Transform>
void CopyMessage(CopyFailures& failures, Transform transform) {
  auto write = [&](const Text& bytes) {
    Uninterrupted([&] { WriteText(kTargetChannel, bytes, failures.target); });
    if (!failures.target.failed())
      failures.written += static_cast<int64_t>(bytes.size());
  };
  while (!AtEnd(kMessageChannel, failures.message)) {
    Text chunk = ReadChunk(kMessageChannel, kChunkSize, failures.message);
    if (failures.message.failed()) return;
    write(transform(chunk));
    if (failures.target.failed()) return;
  }
  write("\n");
}

// Closes both channels; the target's handle is out of the undo plan after.
void CloseBoth(CopyFailures& failures);

// A line the user must see before the host redraws: the line, a beep, and a
// wait for a key.
void Alert(const Text& line);

// Refuses a path the hand-off could not hold whole; true when refused.
bool RefuseLongPath(const Text& path, size_t limit);

// Refuses a target that is the message file itself, under whatever name;
// true when refused. Nothing has been touched then.
bool RefuseSameFile(const Text& messageFile, const Text& spoolFile);

// False when `path` names something other than a regular disk file (a
// device, FIFO, socket or folder), or something that cannot be looked at:
// no hand-off writes or deletes such a thing.
bool IsDiskFileOrMissing(const Text& path);

Text UnreadableLine(const Text& messageFile);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_COPY_H_
