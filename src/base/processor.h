// What this processor and its operating system let the vector paths use
// (the widening's, the checksum's), asked once.
#ifndef MSGLIFT_BASE_PROCESSOR_H_
#define MSGLIFT_BASE_PROCESSOR_H_

namespace msglift {

struct ProcessorFeatures {
  bool sse2 = false;
  bool popcnt = false;
  bool bmi1 = false;
  bool bmi2 = false;
  // The vector instructions, each where the system also saves the
  // registers they use.
  bool avx2 = false;
  bool avx512 = false;  // F, BW, VL and VBMI2
};

// The features, found at the first call (x86; none elsewhere). No lock
// and no guard: safe in a signal handler, and on any thread.
ProcessorFeatures Processor();

}  // namespace msglift

#endif  // MSGLIFT_BASE_PROCESSOR_H_
