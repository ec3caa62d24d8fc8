#include "base/checksum.h"

// Header-only: every build compiles the same hash from Debian's
// libxxhash-dev; this unit holds the build's own path.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <new>

#include "base/checksum_paths.h"
#include "base/processor.h"

// The x86 builds have the AVX2 path, the 32-bit ones the SSE2 path too.
#if defined(__x86_64__) || defined(__i386__)
#define MSGLIFT_CHECKSUM_AVX2 1
#endif
#if defined(__i386__)
#define MSGLIFT_CHECKSUM_SSE2 1
#endif

namespace msglift {

static_assert(sizeof(XXH3_state_t) <= 640 && alignof(XXH3_state_t) <= 64,
              "ChecksumStream holds xxHash's state");

namespace {

XXH3_state_t* State(unsigned char* storage) {
  return std::launder(reinterpret_cast<XXH3_state_t*>(storage));
}
const XXH3_state_t* State(const unsigned char* storage) {
  return std::launder(reinterpret_cast<const XXH3_state_t*>(storage));
}

ChecksumPath Widest() {
  if (Runs(ChecksumPath::kAvx2)) return ChecksumPath::kAvx2;
  if (Runs(ChecksumPath::kSse2)) return ChecksumPath::kSse2;
  return ChecksumPath::kBuild;
}

}  // namespace

bool Runs(ChecksumPath path) {
  switch (path) {
    case ChecksumPath::kBuild:
      return true;
    case ChecksumPath::kSse2:
#if defined(MSGLIFT_CHECKSUM_SSE2)
      return Processor().sse2;
#else
      return false;
#endif
    case ChecksumPath::kAvx2:
#if defined(MSGLIFT_CHECKSUM_AVX2)
      return Processor().avx2;
#else
      return false;
#endif
  }
  return false;
}

ChecksumPath PathFor(uint64_t bytes) {
  if (bytes < kWideFrom) return ChecksumPath::kBuild;
  // One lock-free word and no guard: a signal handler may come first.
  static std::atomic<int> widest{-1};
  int path = widest.load(std::memory_order_relaxed);
  if (path < 0) {
    path = static_cast<int>(Widest());
    widest.store(path, std::memory_order_relaxed);
  }
  return static_cast<ChecksumPath>(path);
}

uint32_t Checksum(std::string_view bytes, ChecksumPath path) {
  switch (path) {
#if defined(MSGLIFT_CHECKSUM_AVX2)
    case ChecksumPath::kAvx2:
      return static_cast<uint32_t>(
          msglift_xxh3_avx2(bytes.data(), bytes.size()));
#endif
#if defined(MSGLIFT_CHECKSUM_SSE2)
    case ChecksumPath::kSse2:
      return static_cast<uint32_t>(
          msglift_xxh3_sse2(bytes.data(), bytes.size()));
#endif
    default:
      return static_cast<uint32_t>(XXH3_64bits(bytes.data(), bytes.size()));
  }
}

ChecksumStream::ChecksumStream(ChecksumPath path) : path_(path) {
  XXH3_state_t* state = new (state_) XXH3_state_t;
  XXH3_INITSTATE(state);
  (void)XXH3_64bits_reset(state);  // fails only for a null state
}

void ChecksumStream::Add(std::string_view bytes) {
  switch (path_) {
#if defined(MSGLIFT_CHECKSUM_AVX2)
    case ChecksumPath::kAvx2:
      msglift_xxh3_update_avx2(State(state_), bytes.data(), bytes.size());
      return;
#endif
#if defined(MSGLIFT_CHECKSUM_SSE2)
    case ChecksumPath::kSse2:
      msglift_xxh3_update_sse2(State(state_), bytes.data(), bytes.size());
      return;
#endif
    default:
      // Fails only for a null state.
      (void)XXH3_64bits_update(State(state_), bytes.data(), bytes.size());
  }
}

uint32_t ChecksumStream::Sum() const {
  // The digest's own few stripes on the build's path: the same bits.
  return static_cast<uint32_t>(XXH3_64bits_digest(State(state_)));
}

}  // namespace msglift
