#include "handoff/byte_source.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"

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
  ChecksumStream stream(PathFor(count));
  while (count > 0) {
    auto part = static_cast<size_t>(std::min<uint64_t>(count, sizeof buffer));
    if (int error = source.Read(at, buffer, part); error != 0) return error;
    stream.Add(std::string_view(buffer, part));
    at += part;
    count -= part;
  }
  *sum = stream.Sum();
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
