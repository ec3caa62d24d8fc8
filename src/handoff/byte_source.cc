#include "handoff/byte_source.h"

// Header-only: every build compiles the same hash from Debian's
// libxxhash-dev.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>

namespace msglift {

int FileBytes::Size(uint64_t* size) const { return Files().Size(handle_, size); }

int FileBytes::Read(uint64_t at, char* into, size_t count) const {
  return Files().ReadAt(handle_, at, into, count);
}

int BytesAt::Size(uint64_t* size) const {
  *size = at_ + bytes_.size();
  return 0;
}

int BytesAt::Read(uint64_t at, char* into, size_t count) const {
  if (at < at_ || at - at_ > bytes_.size() || count > bytes_.size() - (at - at_))
    return kPastTheEnd;
  std::memcpy(into, bytes_.data() + (at - at_), count);
  return 0;
}

int ChecksumOf(const ByteSource& source, uint64_t at, uint64_t count,
               uint32_t* sum) {
  char buffer[32768];
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  while (count > 0) {
    auto part = static_cast<size_t>(std::min<uint64_t>(count, sizeof buffer));
    if (int error = source.Read(at, buffer, part); error != 0) return error;
    XXH3_64bits_update(&state, buffer, part);
    at += part;
    count -= part;
  }
  // Streamed or at once, the same bytes give the same hash.
  *sum = static_cast<uint32_t>(XXH3_64bits_digest(&state));
  return 0;
}

int SameBytes(const ByteSource& a, uint64_t a_at, const ByteSource& b,
              uint64_t b_at, uint64_t count, bool* same) {
  char left[16384], right[16384];
  *same = true;
  for (uint64_t done = 0; done < count && *same;) {
    auto part = static_cast<size_t>(std::min<uint64_t>(count - done, sizeof left));
    if (int error = a.Read(a_at + done, left, part); error != 0) return error;
    if (int error = b.Read(b_at + done, right, part); error != 0) return error;
    *same = std::memcmp(left, right, part) == 0;
    done += part;
  }
  return 0;
}

}  // namespace msglift
