/* The least a safe NS must do whose journal names every byte it appends,
 * as a static program of its own: the yardstick a large NS run is held to
 * in CPU time.
 *
 *   floor_checksums MESSAGE MAILBOX
 *
 * What bench/floor.c does, and what the journal's rule adds to it: the
 * message read once ahead and the checksum (XXH3, low 32 bits, on the
 * vectors the tool picks, by its own code) taken of each piece of what the
 * append writes (an LF first where the mailbox ends within a line, the
 * message in writes of 32000 bytes, one LF; cut at every multiple of 512
 * of the mailbox's offsets and at each write's end); the checksums
 * written to the journal 4 KiB at a time, its header last at offset 0,
 * the journal and its folder flushed before the first byte; then each
 * write read again, its pieces checked against the checksums read back
 * from the journal 4 KiB at a time, and written. Memory stays the same
 * at any size. No check of the bytes once written, no signals, no
 * repair: a real run does more, and the ratio says how much. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <lockfile.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include "xxhash.h"

#include "base/checksum_paths.h"

#if defined(MSGLIFT_CHECKSUM_PATHS)
#include <sys/platform/x86.h>
#endif

enum { kWrite = 32000, kAlign = 512, kHeader = 64, kBlock = 4096 };

static char g_chunk[kWrite];
static unsigned char g_sums[kBlock];

static int Fail(const char *what) {
  perror(what);
  return 1;
}

static void Put32(unsigned char *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(v >> (8 * i));
}
static void Put64(unsigned char *at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = (unsigned char)(v >> (8 * i));
}
static uint32_t Get32(const unsigned char *at) {
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 |
         (uint32_t)at[3] << 24;
}
/* The tool's own choice: for a message of 1 MiB or more its AVX2 unit
 * where the processor has AVX2, else the build's path. */
static int g_avx2;

static uint32_t Sum(const void *bytes, size_t count) {
#if defined(MSGLIFT_CHECKSUM_PATHS)
  if (g_avx2) return (uint32_t)msglift_xxh3_avx2(bytes, count);
#endif
  return (uint32_t)XXH3_64bits(bytes, count);
}

static void Seal(XXH3_state_t *state, const void *bytes, size_t count) {
#if defined(MSGLIFT_CHECKSUM_PATHS)
  if (g_avx2) {
    msglift_xxh3_update_avx2(state, bytes, count);
    return;
  }
#endif
  XXH3_64bits_update(state, bytes, count);
}

/* The journal's checksums, streamed to its body in blocks. */
struct Body {
  int fd;
  uint64_t at;   /* where the block goes in the journal */
  size_t held;   /* bytes in the block */
  XXH3_state_t state;
};

static int Flush(struct Body *b) {
  if (pwrite(b->fd, g_sums, b->held, (off_t)b->at) != (ssize_t)b->held)
    return -1;
  Seal(&b->state, g_sums, b->held);
  b->at += b->held;
  b->held = 0;
  return 0;
}

static int Record(struct Body *b, uint32_t sum) {
  if (b->held == sizeof g_sums && Flush(b) != 0) return -1;
  Put32(g_sums + b->held, sum);
  b->held += 4;
  return 0;
}

/* The checksums read back, a block at a time. */
struct Back {
  int fd;
  uint64_t next;   /* the journal offset of the next checksum */
  uint64_t first;  /* of the block's first */
  size_t held;
};

static int Next(struct Back *b, uint32_t *sum) {
  if (b->next >= b->first + b->held) {
    ssize_t got = pread(b->fd, g_sums, sizeof g_sums, (off_t)b->next);
    if (got < 4) return -1;
    b->first = b->next;
    b->held = (size_t)got;
  }
  *sum = Get32(g_sums + (b->next - b->first));
  b->next += 4;
  return 0;
}

/* Each piece of the write of `count` bytes at mailbox offset `at`:
 * recorded, or checked against what the journal says. */
static int Pieces(const char *bytes, size_t count, uint64_t at,
                  struct Body *body, struct Back *back) {
  for (size_t done = 0; done < count;) {
    size_t room = (size_t)(kAlign - (at + done) % kAlign);
    size_t piece = count - done < room ? count - done : room;
    uint32_t sum = Sum(bytes + done, piece), want = 0;
    if (body ? Record(body, sum) != 0 : Next(back, &want) != 0 || want != sum)
      return -1;
    done += piece;
  }
  return 0;
}

/* The journal of the append of `length` bytes of `message` at `old`,
 * after an LF when `lead`, of the mailbox whose inode is `index`: body
 * first, header last. */
static int WriteJournal(int fd, int message, uint64_t index, uint64_t old,
                        uint64_t length, int lead) {
  struct Body body = {.fd = fd, .at = kHeader};
  XXH3_INITSTATE(&body.state);
  XXH3_64bits_reset(&body.state);
  uint64_t at = old;
  if (lead && Pieces("\n", 1, at++, &body, NULL) != 0) return -1;
  for (uint64_t done = 0; done < length;) {
    ssize_t got = pread(message, g_chunk, sizeof g_chunk, (off_t)done);
    if (got <= 0 || Pieces(g_chunk, (size_t)got, at, &body, NULL) != 0)
      return -1;
    at += (uint64_t)got;
    done += (uint64_t)got;
  }
  if (Pieces("\n", 1, at, &body, NULL) != 0 || Flush(&body) != 0) return -1;
  unsigned char header[kHeader] = "msglift journal\n";
  Put32(header + 16, 2);
  Put32(header + 20, 1);
  Put64(header + 24, index);
  Put64(header + 32, old);
  Put64(header + 40, length);
  Put64(header + 48, (uint64_t)lead);
  Put32(header + 56, (uint32_t)XXH3_64bits_digest(&body.state));
  Put32(header + 60, Sum(header, 60));
  return pwrite(fd, header, sizeof header, 0) == sizeof header ? fsync(fd) : -1;
}

static int Append(int box, int message, int journal, uint64_t old,
                  uint64_t length, int lead) {
  struct Back back = {journal, kHeader, 0, 0};
  uint64_t at = old;
  if (lead && (Pieces("\n", 1, at++, NULL, &back) != 0 ||
               write(box, "\n", 1) != 1))
    return -1;
  for (uint64_t done = 0; done < length;) {
    ssize_t got = read(message, g_chunk, sizeof g_chunk);
    if (got <= 0 || Pieces(g_chunk, (size_t)got, at, NULL, &back) != 0 ||
        write(box, g_chunk, (size_t)got) != got)
      return -1;
    at += (uint64_t)got;
    done += (uint64_t)got;
  }
  if (Pieces("\n", 1, at, NULL, &back) != 0 || write(box, "\n", 1) != 1)
    return -1;
  return fsync(box);
}

static int FlushFolder(void) {
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return folder >= 0 && fsync(folder) == 0 && close(folder) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor_checksums MESSAGE MAILBOX\n");
    return 2;
  }
  char lock[4096], journal[4096], companion[4096];
  snprintf(lock, sizeof lock, "%s.lock", argv[2]);
  snprintf(journal, sizeof journal, "%s.jnl", argv[2]);
  snprintf(companion, sizeof companion, "%s.snm", argv[2]);

  if (lockfile_create(lock, 0, L_PID) != L_SUCCESS) return Fail(lock);

  int box = open(argv[2], O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct flock whole = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
  struct stat st;
  if (box < 0 || fcntl(box, F_SETLK, &whole) != 0 || fstat(box, &st) != 0)
    return Fail(argv[2]);
  uint64_t index = (uint64_t)st.st_ino, old = (uint64_t)st.st_size;
  char last = '\n';
  if (old > 0 && pread(box, &last, 1, (off_t)(old - 1)) != 1)
    return Fail(argv[2]);

  int message = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (message < 0 || fstat(message, &st) != 0) return Fail(argv[1]);
  uint64_t length = (uint64_t)st.st_size;
#if defined(MSGLIFT_CHECKSUM_PATHS)
  g_avx2 = length >= (1u << 20) && CPU_FEATURE_ACTIVE(AVX2);
#endif

  int record = open(journal, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (record < 0 || WriteJournal(record, message, index, old, length, last != '\n') != 0)
    return Fail(journal);
  if (FlushFolder() != 0) return Fail(".");

  if (Append(box, message, record, old, length, last != '\n') != 0)
    return Fail(argv[2]);
  close(message);

  if (unlink(companion) == 0 && FlushFolder() != 0) return Fail(".");
  if (close(record) != 0 || unlink(journal) != 0 || close(box) != 0 ||
      lockfile_remove(lock) != 0)
    return Fail(argv[2]);
  return 0;
}
