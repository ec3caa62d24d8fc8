/* The least a safe NS must do, as a static program of its own: the
 * yardstick a typical NS run is held to in CPU time.
 *
 *   floor MESSAGE MAILBOX
 *
 * An exclusive lock file with the pid in it, the mailbox opened to append
 * under a whole-file fcntl lock, a journal written and flushed with its
 * folder before the first byte, the message and one LF appended, the
 * mailbox flushed, then the companion unlinked and its folder flushed (or
 * a crash could bring the old index back beside the changed mailbox), the
 * journal and the lock file unlinked. No checks beyond the system's answers, no signals, no repair:
 * a real run does more, and the ratio says how much. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char g_chunk[32000];

static int Fail(const char *what) {
  perror(what);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor MESSAGE MAILBOX\n");
    return 2;
  }
  char lock[4096], journal[4096], companion[4096];
  snprintf(lock, sizeof lock, "%s.lock", argv[2]);
  snprintf(journal, sizeof journal, "%s.jnl", argv[2]);
  snprintf(companion, sizeof companion, "%s.snm", argv[2]);

  int held = open(lock, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (held < 0) return Fail(lock);
  char pid[32];
  int length = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
  if (write(held, pid, (size_t)length) != length || close(held) != 0)
    return Fail(lock);

  int box = open(argv[2], O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct flock whole = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
  if (box < 0 || fcntl(box, F_SETLK, &whole) != 0) return Fail(argv[2]);

  int record = open(journal, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  static const char kHeader[64] = "msglift journal\n";
  if (record < 0 || write(record, kHeader, sizeof kHeader) != sizeof kHeader ||
      fsync(record) != 0 || close(record) != 0)
    return Fail(journal);
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0 || close(folder) != 0)
    return Fail(".");

  int message = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (message < 0) return Fail(argv[1]);
  for (;;) {
    ssize_t got = read(message, g_chunk, sizeof g_chunk);
    if (got < 0) return Fail(argv[1]);
    if (got == 0) break;
    if (write(box, g_chunk, (size_t)got) != got) return Fail(argv[2]);
  }
  if (write(box, "\n", 1) != 1 || fsync(box) != 0) return Fail(argv[2]);
  close(message);

  if (unlink(companion) == 0) {
    folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || fsync(folder) != 0 || close(folder) != 0)
      return Fail(".");
  }
  if (unlink(journal) != 0 || close(box) != 0 || unlink(lock) != 0)
    return Fail(argv[2]);
  return 0;
}
