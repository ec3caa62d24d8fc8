#include "base/processor.h"

#include <atomic>
#include <cstdint>

// glibc's own findings, where its header reads as C++ (clang does not take
// the C type _Bool that it uses); elsewhere on x86 the processor is asked.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#define MSGLIFT_FEATURES_FROM_LIBC 1
#include <sys/platform/x86.h>
#else
#define MSGLIFT_FEATURES_FROM_CPUID 1
#include <cpuid.h>
#endif
#endif

namespace msglift {

namespace {

#if defined(MSGLIFT_FEATURES_FROM_LIBC)
// The C library asked the processor and the kernel at start-up already; a
// cpuid costs microseconds in a virtual machine.
ProcessorFeatures Detect() {
  ProcessorFeatures found;
  found.sse2 = CPU_FEATURE_ACTIVE(SSE2);
  found.popcnt = CPU_FEATURE_ACTIVE(POPCNT);
  found.bmi1 = CPU_FEATURE_ACTIVE(BMI1);
  found.bmi2 = CPU_FEATURE_ACTIVE(BMI2);
  found.avx2 = CPU_FEATURE_ACTIVE(AVX2);
  found.avx512 = CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                 CPU_FEATURE_ACTIVE(AVX512VL) && CPU_FEATURE_ACTIVE(AVX512_VBMI2);
  return found;
}
#elif defined(MSGLIFT_FEATURES_FROM_CPUID)
// The register state that the operating system saves (XCR0); asked only
// where the processor says the instruction exists.
uint64_t SavedState() {
  uint32_t low = 0;
  uint32_t high = 0;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return uint64_t{high} << 32 | low;
}

// Three cpuid calls at most (none on a processor without the
// instruction).
ProcessorFeatures Detect() {
  ProcessorFeatures found;
  unsigned a = 0, b = 0, c = 0, d = 0;
  const unsigned highest = __get_cpuid_max(0, nullptr);
  if (highest < 1) return found;
  __cpuid(1, a, b, c, d);
  found.sse2 = (d & bit_SSE2) != 0;
  found.popcnt = (c & bit_POPCNT) != 0;
  const bool xsave = (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0;
  if (highest < 7) return found;
  const uint64_t state = xsave ? SavedState() : 0;
  const bool ymm = (state & 0x06) == 0x06;         // SSE and AVX state
  const bool zmm = ymm && (state & 0xE0) == 0xE0;  // opmask, ZMM halves
  __cpuid_count(7, 0, a, b, c, d);
  found.bmi1 = (b & bit_BMI) != 0;
  found.bmi2 = (b & bit_BMI2) != 0;
  found.avx2 = ymm && (b & bit_AVX2) != 0;
  found.avx512 = zmm && (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0 &&
                 (b & bit_AVX512VL) != 0 && (c & bit_AVX512VBMI2) != 0;
  return found;
}
#else
ProcessorFeatures Detect() { return {}; }
#endif

// The features as bits of one word, with kKnown once they are found.
constexpr uint32_t kKnown = 1u << 0;
constexpr uint32_t kSse2 = 1u << 1;
constexpr uint32_t kPopcnt = 1u << 2;
constexpr uint32_t kBmi1 = 1u << 3;
constexpr uint32_t kBmi2 = 1u << 4;
constexpr uint32_t kAvx2 = 1u << 5;
constexpr uint32_t kAvx512 = 1u << 6;

uint32_t Bits(const ProcessorFeatures& f) {
  return kKnown | (f.sse2 ? kSse2 : 0u) | (f.popcnt ? kPopcnt : 0u) |
         (f.bmi1 ? kBmi1 : 0u) | (f.bmi2 ? kBmi2 : 0u) | (f.avx2 ? kAvx2 : 0u) |
         (f.avx512 ? kAvx512 : 0u);
}

ProcessorFeatures Features(uint32_t bits) {
  ProcessorFeatures f;
  f.sse2 = (bits & kSse2) != 0;
  f.popcnt = (bits & kPopcnt) != 0;
  f.bmi1 = (bits & kBmi1) != 0;
  f.bmi2 = (bits & kBmi2) != 0;
  f.avx2 = (bits & kAvx2) != 0;
  f.avx512 = (bits & kAvx512) != 0;
  return f;
}

}  // namespace

ProcessorFeatures Processor() {
  // One lock-free word, so that a signal handler or another thread that
  // comes first only finds the same bits once more.
  static std::atomic<uint32_t> known{0};
  uint32_t bits = known.load(std::memory_order_relaxed);
  if (bits == 0) {
    bits = Bits(Detect());
    known.store(bits, std::memory_order_relaxed);
  }
  return Features(bits);
}

}  // namespace msglift
