/* XXH3 on each of the x86 vector paths, each defined in a C unit of its
 * own that the build compiles for those vectors (checksum_avx2.c with
 * -mavx2; checksum_sse2.c with -msse2, for the 32-bit builds), so that no
 * code built for them reaches what runs on every processor: such a unit
 * holds xxHash's functions as its own static ones and these two, and C
 * has no inline function that the linker could take from it for the whole
 * program. Only base/checksum.cc calls them in the tool, and only where
 * the processor has the vectors; bench/floor_checksums.c calls them too.
 *
 * Each gives XXH3-64 of the bytes, or adds them to `state`, an
 * XXH3_state_t. */
#ifndef MSGLIFT_BASE_CHECKSUM_PATHS_H_
#define MSGLIFT_BASE_CHECKSUM_PATHS_H_

#include <stddef.h>  /* NOLINT(modernize-deprecated-headers): C too */
#include <stdint.h>  /* NOLINT(modernize-deprecated-headers) */

#ifdef __cplusplus
extern "C" {
#endif

uint64_t msglift_xxh3_avx2(const void* bytes, size_t count);
void msglift_xxh3_update_avx2(void* state, const void* bytes, size_t count);
uint64_t msglift_xxh3_sse2(const void* bytes, size_t count);
void msglift_xxh3_update_sse2(void* state, const void* bytes, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* MSGLIFT_BASE_CHECKSUM_PATHS_H_ */
