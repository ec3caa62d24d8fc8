/* XXH3 on AVX2: this unit is built for it (-mavx2), and called only where
 * the processor has it (base/checksum_paths.h). */
#define XXH_VECTOR XXH_AVX2
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/checksum_paths.h"

uint64_t msglift_xxh3_avx2(const void* bytes, size_t count) {
  return XXH3_64bits(bytes, count);
}

void msglift_xxh3_update_avx2(void* state, const void* bytes, size_t count) {
  (void)XXH3_64bits_update(state, bytes, count); /* fails for no state only */
}
