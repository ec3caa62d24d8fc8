/* XXH3 on SSE2, for the 32-bit builds, whose own path assumes no SSE2:
 * this unit is built for it (-msse2), and called only where the processor
 * has it (base/checksum_paths.h). */
#define XXH_VECTOR XXH_SSE2
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/checksum_paths.h"

uint64_t msglift_xxh3_sse2(const void* bytes, size_t count) {
  return XXH3_64bits(bytes, count);
}

void msglift_xxh3_update_sse2(void* state, const void* bytes, size_t count) {
  (void)XXH3_64bits_update(state, bytes, count); /* fails for no state only */
}
