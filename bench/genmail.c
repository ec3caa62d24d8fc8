/* Writes a mail-like message of exactly SIZE bytes to standard output:
 * a header block, then body lines of LINE / 2 to 3 LINE / 2 bytes (LINE
 * on average, 40 unless given: 20 to 60), every line ended by LF. The same
 * arguments always give the same bytes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const kWords[] = {
    "the", "message", "reader", "mailbox", "spool", "line", "of",   "a",
    "and", "news",    "group",  "reply",   "to",    "from", "with", "quoted",
};

static const char kHeader[] =
    "From: Anna Example <anna@example.org>\n"
    "To: Bob Example <bob@example.org>\n"
    "Subject: Re: the weekly report\n"
    "Date: Mon, 3 Jun 2024 10:00:00 +0200\n"
    "Message-ID: <20240603100000.1234@example.org>\n"
    "\n";

static unsigned g_state = 12345u;

static unsigned NextRandom(void) {
  g_state = g_state * 1103515245u + 12345u;
  return (g_state >> 16) & 0x7fff;
}

/* One body line of `length` bytes (at least 1), LF included. */
static void BodyLine(char *line, size_t length) {
  size_t used = 0;
  while (used + 1 < length) {
    const char *word = kWords[NextRandom() % 16];
    size_t n = strlen(word);
    if (used + n + 1 >= length) n = length - 1 - used;
    memcpy(line + used, word, n);
    used += n;
    if (used + 1 < length) line[used++] = ' ';
  }
  line[length - 1] = '\n';
}

static void WriteBody(unsigned long long left, size_t average) {
  char line[256];
  size_t shortest = average - average / 2;
  while (left > 0) {
    size_t length = shortest + NextRandom() % (2 * (average / 2) + 1);
    if (length > left) length = (size_t)left;
    BodyLine(line, length);
    fwrite(line, 1, length, stdout);
    left -= length;
  }
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: genmail SIZE-IN-BYTES [AVERAGE-LINE 2-160]\n");
    return 2;
  }
  unsigned long long size = strtoull(argv[1], NULL, 10);
  size_t average = argc == 3 ? strtoul(argv[2], NULL, 10) : 40;
  if (average < 2 || average > 160) {
    fprintf(stderr, "genmail: the average line is 2 to 160 bytes\n");
    return 2;
  }
  size_t header = sizeof kHeader - 1;
  if (header > size) header = (size_t)size;
  fwrite(kHeader, 1, header, stdout);
  WriteBody(size - header, average);
  return fflush(stdout) == 0 ? 0 : 1;
}
