// The checksum the journal keeps of a run of bytes: the low 32 bits of
// XXH3-64 (xxHash), the same for every build and every processor.
//
// XXH3 is compiled once for each of the vectors it can use, each in a
// translation unit of its own built for them (checksum_paths.h), and a
// path is taken only where the processor has its vectors. The build's own
// path (SSE2 on x86-64; plain code on 32-bit x86, whose XP processors may
// lack SSE2) serves a small message; a large one is worth the widest.
#ifndef MSGLIFT_BASE_CHECKSUM_H_
#define MSGLIFT_BASE_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace msglift {

enum class ChecksumPath {
  kBuild,  // what every processor of the build has
  kSse2,   // 32-bit x86 with SSE2, found at run time
  kAvx2,   // x86 with AVX2, found at run time
};

// Whether `path` is built in and this processor can run it.
bool Runs(ChecksumPath path);

// From this many bytes on, a hash pass is worth the widest path.
inline constexpr uint64_t kWideFrom = uint64_t{1} << 20;

// The path for a pass over `bytes` bytes: the build's own below
// kWideFrom, else the widest that runs here. Safe in a signal handler.
ChecksumPath PathFor(uint64_t bytes);

uint32_t Checksum(std::string_view bytes,
                  ChecksumPath path = ChecksumPath::kBuild);

// The checksum of bytes given a part at a time: the same as Checksum() of
// them all at once.
class ChecksumStream {
 public:
  explicit ChecksumStream(ChecksumPath path = ChecksumPath::kBuild);
  void Add(std::string_view bytes);
  uint32_t Sum() const;

 private:
  ChecksumPath path_;
  alignas(64) unsigned char state_[640];  // xxHash's XXH3_state_t
};

}  // namespace msglift

#endif  // MSGLIFT_BASE_CHECKSUM_H_
