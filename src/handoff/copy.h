// What the two hand-offs need to copy: the channels, the copy from channel
// 1 to channel 2 with its failures, and the closing of both.
#ifndef MSGLIFT_HANDOFF_COPY_H_
#define MSGLIFT_HANDOFF_COPY_H_

#include "base/failure.h"
#include "base/text.h"
#include "handoff/channels.h"
#include "handoff/early_end.h"

namespace msglift {

inline constexpr FileChannel kMessageChannel = 1;
inline constexpr FileChannel kTargetChannel = 2;
inline constexpr int32_t kChunkSize = 32000;

// Failures of the two sides of a copy, kept apart so each gets its report.
struct CopyFailures {
  FailureSlot message;
  FailureSlot target;
  FailureSlot closing;  // the target's close, which each hand-off judges
  int64_t written = 0;  // bytes that reached the target
  bool any() const { return message.failed() || target.failed(); }
};

// Copies the message channel to the target channel in chunks, each passed
// through `transform`, then writes one LF. Stops at the first failure.
// Each write is whole before an early end may undo it. One chunk's storage
// serves the whole copy.
template <typename Transform>
void CopyMessage(CopyFailures& failures, Transform transform) {
  auto write = [&](std::string_view bytes) {
    WhileWriting([&] { WriteText(kTargetChannel, bytes, failures.target); });
    if (!failures.target.failed())
      failures.written += static_cast<int64_t>(bytes.size());
  };
  ByteStore storage;
  while (!AtEnd(kMessageChannel, failures.message)) {
    std::string_view chunk =
        ReadChunk(kMessageChannel, kChunkSize, storage, failures.message);
    if (failures.message.failed()) return;
    write(transform(chunk));
    if (failures.target.failed()) return;
  }
  write("\n");
}

// Closes both channels. When the copy failed, or the target's close did,
// the undo plan is carried out: the target is cut back before it is closed,
// or a target this run created is removed after.
void CloseBoth(CopyFailures& failures);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_COPY_H_
