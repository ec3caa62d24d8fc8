/* Times in microseconds for the bench programs: a rusage field's, and
 * the monotonic clock's now. */
#ifndef MSGLIFT_BENCH_CLOCK_H
#define MSGLIFT_BENCH_CLOCK_H

#include <sys/time.h>
#include <time.h>

static inline long long Micros(struct timeval t) {
  return (long long)t.tv_sec * 1000000 + t.tv_usec;
}

static inline long long NowMicros(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

#endif
