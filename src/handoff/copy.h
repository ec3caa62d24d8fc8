// What the two hand-offs share: the copy from channel 1 to channel 2 and the
// way they tell the user that something went wrong.
#ifndef MSGLIFT_HANDOFF_COPY_H_
#define MSGLIFT_HANDOFF_COPY_H_

#include "front/text.h"
#include "handoff/channels.h"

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
  bool any() const { return message.failed() || target.failed(); }
};

// Copies the message channel to the target channel in chunks, each passed
// through `transform`, then writes one LF. Stops at the first failure.
template <typename Transform>
void CopyMessage(CopyFailures& failures, Transform transform) {
  while (!AtEnd(kMessageChannel, failures.message)) {
    Text chunk = ReadChunk(kMessageChannel, kChunkSize, failures.message);
    if (failures.message.failed()) return;
    WriteText(kTargetChannel, transform(chunk), failures.target);
    if (failures.target.failed()) return;
  }
  WriteText(kTargetChannel, "\n", failures.target);
}

void CloseBoth(CopyFailures& failures);

// A line the user must see before the host redraws: the line, a beep, and a
// wait for a key.
void Alert(const Text& line);

// Refuses a path the hand-off could not hold whole; true when refused.
bool RefuseLongPath(const Text& path, size_t limit);

Text UnreadableLine(const Text& messageFile);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_COPY_H_
