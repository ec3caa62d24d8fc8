/* Runs one command and appends what it cost to a result file, as one line:
 * user and system CPU time and wall time in microseconds, then peak
 * resident memory in KiB. The child inherits the standard descriptors.
 * Linked static so that its own size never sets the child's peak. */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include "clock.h"

extern char **environ;

/* Starts argv[0] from PATH and waits for it; -1 when it did not run or
 * did not exit with 0. */
static int RunOnce(char **argv, struct rusage *usage, long long *wall) {
  pid_t child;
  int status;
  long long start = NowMicros();
  if (posix_spawnp(&child, argv[0], NULL, NULL, argv, environ) != 0) return -1;
  if (wait4(child, &status, 0, usage) != child) return -1;
  *wall = NowMicros() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
  struct rusage usage;
  long long wall;
  if (argc < 3) {
    fprintf(stderr, "usage: measure RESULT-FILE COMMAND [ARG...]\n");
    return 2;
  }
  if (RunOnce(argv + 2, &usage, &wall) != 0) return 1;
  FILE *out = fopen(argv[1], "a");
  if (!out) return 1;
  fprintf(out, "%lld %lld %lld %ld\n", Micros(usage.ru_utime),
          Micros(usage.ru_stime), wall, usage.ru_maxrss);
  return fclose(out) == 0 ? 0 : 1;
}
