// What the host services share on every platform, over the platform's own.
#include <cstdint>

#include "platform/host.h"

namespace msglift::host {

namespace {

// Apart for every run: the process, the time and, where the system has
// them, its random bytes, as a file name's stamp sets runs apart.
uint64_t Seed() {
  Stamp stamp = UniqueStamp();
  return stamp.tiebreak ^ (stamp.process * 0x9e3779b97f4a7c15u) ^
         static_cast<uint64_t>(stamp.microseconds);
}

}  // namespace

// Knuth's 64-bit linear congruential steps; the high bits are the
// random ones.
void PauseAWhile(int milliseconds) {
  static uint64_t state = Seed();
  state = state * 6364136223846793005u + 1442695040888963407u;
  uint64_t span = milliseconds > 1 ? static_cast<uint64_t>(milliseconds) : 1;
  SleepFor(1 + static_cast<int>((state >> 33) % span));
}

}  // namespace msglift::host
