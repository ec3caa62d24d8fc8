// What the two hand-offs need to copy: the channels, and the copy from the
// message channel to the target with its failures.
#ifndef MSGLIFT_HANDOFF_COPY_H_
#define MSGLIFT_HANDOFF_COPY_H_

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "base/text.h"
#include "handoff/channels.h"
#include "handoff/journal.h"
#include "handoff/target_file.h"

namespace msglift {

// Failures of the two sides of a copy, kept apart so each gets its report.
struct CopyFailures {
  FailureSlot message;
  FailureSlot target;
  // The target's close, kept apart from the copy's failures. OE judges
  // it: a spool file that was never flushed may have lost bytes in a close
  // that failed. NS flushes the mailbox first, so its close loses nothing
  // and is not judged. A Maildir delivery records its close in `target`.
  FailureSlot closing;
  bool any() const { return message.failed() || target.failed(); }
};

// Copies the message channel to `target` in chunks of kAppendWrite bytes
// (the writes an append's journal names), each passed through
// `transform`, then writes `trailer`. Reads no more than `limit` bytes of
// the message. Stops at the first failure. One chunk's storage serves the
// whole copy.
template <typename Transform>
void CopyMessage(CopyFailures& failures, TargetFile& target,
                 Transform transform, int64_t limit = INT64_MAX,
                 std::string_view trailer = "\n") {
  ByteStore storage;
  while (limit > 0 && !AtEnd(kMessageChannel, failures.message)) {
    auto count = static_cast<int32_t>(
        std::min(static_cast<int64_t>(kAppendWrite), limit));
    std::string_view chunk =
        ReadChunk(kMessageChannel, count, storage, failures.message);
    if (failures.message.failed()) return;
    limit -= static_cast<int64_t>(chunk.size());
    target.Write(transform(chunk), failures.target);
    if (failures.target.failed()) return;
  }
  if (!trailer.empty()) target.Write(trailer, failures.target);
}

// The message has been read by now: a failing close loses nothing.
inline void CloseMessage() {
  FailureSlot ignored;
  CloseChannel(kMessageChannel, ignored);
}

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_COPY_H_
