/* The typical runs, started the way a host starts the tool: one process
 * that stays, starting each command in turn after its setup, ROUNDS times
 * after one round of warm-up, and appending what each run cost to
 * RESULTS/NAME in the format of bench/measure.c (user and system CPU time
 * and wall time in microseconds, then peak resident memory in KiB).
 *
 *   typical RESULTS ROUNDS MSGLIFT NOOP FLOOR MESSAGE
 *
 * Runs in the current folder, whose mbox, mbox.snm, spool.eml, Maildir
 * (with cur, new and tmp) and maildir.rc it makes and removes. The
 * commands get /dev/null as their standard descriptors (procmail the
 * message as its input) and this process's environment (the xdg-open that
 * bench/run puts first on PATH). Linked static, as bench/measure.c is. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"

extern char **environ;

static int Touch(const char *name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  return fd >= 0 && close(fd) == 0 ? 0 : -1;
}

/* An empty mailbox made anew, with an index file to delete. */
static int FreshMailbox(void) {
  unlink("mbox");
  return Touch("mbox") == 0 && Touch("mbox.snm") == 0 ? 0 : -1;
}

static int NoSpool(void) {
  unlink("spool.eml");
  return 0;
}

static int Nothing(void) { return 0; }

/* Maildir/new emptied of what the runs before delivered, so that each run
 * finds the folder as small as the first. */
static int EmptyMaildir(void) {
  DIR *dir = opendir("Maildir/new");
  if (!dir) return -1;
  char path[4096];
  for (struct dirent *d; (d = readdir(dir)) != NULL;) {
    if (d->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "Maildir/new/%s", d->d_name);
    unlink(path);
  }
  return closedir(dir);
}

/* A Maildir and a procmail recipe that delivers into it. */
static int MakeMaildir(void) {
  const char *folders[] = {"Maildir", "Maildir/cur", "Maildir/new",
                           "Maildir/tmp"};
  for (size_t k = 0; k < sizeof folders / sizeof folders[0]; ++k)
    if (mkdir(folders[k], 0700) != 0) return -1;
  FILE *rc = fopen("maildir.rc", "w");
  if (!rc) return -1;
  fputs(":0\nMaildir/\n", rc);
  return fclose(rc) == 0 ? 0 : -1;
}

struct Case {
  const char *name;
  int (*setup)(void);
  char *argv[12];
  const char *input; /* standard input; /dev/null when NULL */
};

/* One run of `c`; its cost goes to `results`/name unless `results` is
 * NULL. -1 when it did not run or did not exit with 0. */
static int RunOnce(const struct Case *c, const char *results) {
  posix_spawn_file_actions_t actions;
  pid_t child;
  int status;
  struct rusage usage;
  if (c->setup() != 0) return -1;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0,
                                   c->input ? c->input : "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  long long start = NowMicros();
  int spawned = posix_spawnp(&child, c->argv[0], &actions, NULL, c->argv,
                             environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0 || wait4(child, &status, 0, &usage) != child) return -1;
  long long wall = NowMicros() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  if (!results) return 0;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", results, c->name);
  FILE *out = fopen(path, "a");
  if (!out) return -1;
  fprintf(out, "%lld %lld %lld %ld\n", Micros(usage.ru_utime),
          Micros(usage.ru_stime), wall, usage.ru_maxrss);
  return fclose(out) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr,
            "usage: typical RESULTS ROUNDS MSGLIFT NOOP FLOOR MESSAGE\n");
    return 2;
  }
  char *msglift = argv[3], *noop = argv[4], *floor = argv[5],
       *message = argv[6];
  char in[4096];
  snprintf(in, sizeof in, "if=%s", message);
  struct Case cases[] = {
      {"typical_ns", FreshMailbox, {msglift, message, "mbox", "NS", NULL}, NULL},
      {"typical_oe", NoSpool, {msglift, message, "spool.eml", "OE", NULL}, NULL},
      {"typical_noop", Nothing, {noop, NULL}, NULL},
      {"typical_floor", FreshMailbox, {floor, message, "mbox", NULL}, NULL},
      {"typical_dd", FreshMailbox,
       {"dd", in, "of=mbox", "bs=32000", "oflag=append",
        "conv=notrunc,fsync", "status=none", NULL}, NULL},
      {"typical_dd_unflushed", FreshMailbox,
       {"dd", in, "of=mbox", "bs=32000", "oflag=append", "conv=notrunc",
        "status=none", NULL}, NULL},
      {"typical_maildir", EmptyMaildir,
       {msglift, message, "Maildir", "NS", NULL}, NULL},
      {"typical_procmail_maildir", EmptyMaildir,
       {"procmail", "-m", "maildir.rc", NULL}, message},
  };
  if (MakeMaildir() != 0) {
    fprintf(stderr, "typical: no Maildir could be made here\n");
    return 1;
  }
  int rounds = atoi(argv[2]);
  for (int round = -1; round < rounds; ++round) {
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
      if (RunOnce(&cases[k], round < 0 ? NULL : argv[1]) != 0) {
        fprintf(stderr, "typical: %s did not run through\n", cases[k].name);
        return 1;
      }
    }
  }
  return 0;
}
