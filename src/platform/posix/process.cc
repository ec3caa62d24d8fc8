// The process on POSIX: its command line (the arguments, joined), the
// clock, the sleep, and what sets a file name this run's alone.
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host.h"

namespace msglift::host {

CommandLine ProcessCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.text += ' ';
    line.text += argv[i];
  }
  return line;
}

long long Milliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepFor(int milliseconds) {
  struct timespec wait = {milliseconds / 1000,
                          (milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

Stamp UniqueStamp() {
  Stamp stamp;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  stamp.seconds = static_cast<int64_t>(now.tv_sec);
  stamp.microseconds = static_cast<int32_t>(now.tv_nsec / 1000);
  stamp.process = static_cast<uint64_t>(getpid());
  // Without the system's random bytes, the clock's nanoseconds still tell
  // two runs apart that share the microsecond.
  if (getentropy(&stamp.tiebreak, sizeof stamp.tiebreak) != 0)
    stamp.tiebreak = static_cast<uint64_t>(now.tv_nsec);
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) stamp.host = name;
  return stamp;
}

}  // namespace msglift::host
