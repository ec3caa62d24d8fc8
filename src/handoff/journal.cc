#include "handoff/journal.h"

#include <algorithm>
#include <cstring>

namespace msglift {

namespace {

constexpr std::string_view kMagic("msglift journal\n", 16);
constexpr uint32_t kFormat = 2;
constexpr uint32_t kFirstFormat = 1;
constexpr uint32_t kAppend = 1;
constexpr uint32_t kMove = 2;
// The checksum over a header covers everything before it.
constexpr size_t kHeaderChecksumAt = kJournalHeader - 4;
constexpr size_t kBodyChecksumAt = kJournalHeader - 8;

void Put32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (8 * i));
}
void Put64(char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(value >> (8 * i));
}
uint32_t Get32(const char* at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}
uint64_t Get64(const char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

struct RawHeader {
  uint32_t format = 0;
  uint32_t kind = 0;
  uint64_t a = 0, b = 0, c = 0, d = 0;
  uint32_t body_checksum = 0;
};

// A header of this build's format with the kind and fields of `h`.
Text Header(const RawHeader& h) {
  Text header(kJournalHeader, '\0');
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  Put32(&header[16], kFormat);
  Put32(&header[20], h.kind);
  Put64(&header[24], h.a);
  Put64(&header[32], h.b);
  Put64(&header[40], h.c);
  Put64(&header[48], h.d);
  Put32(&header[kBodyChecksumAt], h.body_checksum);
  Put32(&header[kHeaderChecksumAt],
        Checksum(std::string_view(header.data(), kHeaderChecksumAt)));
  return header;
}

// Whether the 64 bytes `bytes` are a header written whole: its magic and
// checksum right. Its format and kind are the caller's to judge.
bool HeaderWritten(const char* bytes, RawHeader* header) {
  if (std::string_view(bytes, kMagic.size()) != kMagic ||
      Get32(bytes + kHeaderChecksumAt) !=
          Checksum(std::string_view(bytes, kHeaderChecksumAt)))
    return false;
  header->format = Get32(bytes + 16);
  header->kind = Get32(bytes + 20);
  header->a = Get64(bytes + 24);
  header->b = Get64(bytes + 32);
  header->c = Get64(bytes + 40);
  header->d = Get64(bytes + 48);
  header->body_checksum = Get32(bytes + kBodyChecksumAt);
  return true;
}

// The header at `at` of a journal of `size` bytes: `*whole` when it is
// there and written whole.
int ReadHeader(const ByteSource& journal, uint64_t size, uint64_t at,
               RawHeader* header, bool* whole) {
  char bytes[kJournalHeader];
  *whole = false;
  if (at > size || size - at < kJournalHeader) return 0;
  if (int error = journal.Read(at, bytes, sizeof bytes); error != 0) return error;
  *whole = HeaderWritten(bytes, header);
  return 0;
}

// The start of a journal whose write never got through, as a crash, a
// kill or a full disk leaves it: nothing, part of the header (whose start
// is the magic), or a header's place of zeros where the size reached the
// disk before the bytes did. A header's place that holds anything else
// after the magic is damage, or another program's file.
int LooksTorn(const ByteSource& journal, uint64_t size, bool* torn) {
  char bytes[kJournalHeader] = {};
  auto have = static_cast<size_t>(std::min<uint64_t>(size, kJournalHeader));
  if (int error = journal.Read(0, bytes, have); error != 0) return error;
  *torn = true;
  for (size_t i = 0; i < have && *torn; ++i) {
    bool magic = i < kMagic.size() && bytes[i] == kMagic[i];
    // Short of a header, whatever follows the magic is a part of one.
    *torn = magic || bytes[i] == '\0' || (i >= kMagic.size() && have < kJournalHeader);
  }
  return 0;
}

// The fields of an append's header, of either format; false for a header
// no run writes (a length that wraps, another count of pieces).
bool AppendFields(const RawHeader& h, ParsedJournal* parsed) {
  if (h.format == kFormat && h.d > 1) return false;
  if (h.b > UINT64_MAX - 2 - h.c) return false;
  AppendSection& append = parsed->append;
  append.index = h.a;
  append.old_length = h.b;
  append.message_length = h.c;
  append.lead = h.format == kFormat && h.d == 1;
  const uint64_t count = append.pieces().Count();
  if (h.format == kFirstFormat && h.d != count) return false;
  if (count > (UINT64_MAX - kJournalHeader) / 4) return false;
  parsed->format = h.format;
  parsed->body_end = kJournalHeader + 4 * count;
  parsed->body_checksum = h.body_checksum;
  return true;
}

// A repair moves bytes down to the old length at the lowest: a move below
// it would overwrite mail that was there before the append.
bool Plausible(const MoveSection& m, uint64_t old) {
  return m.to >= old && m.to < m.from && m.from <= m.end;
}

// The window's bytes are in the file and are those its header sealed.
int Sealed(const ByteSource& journal, uint64_t size, const MoveSection& m,
           uint32_t sum, bool* valid) {
  *valid = false;
  if (m.saved_at > size || size - m.saved_at < m.length) return 0;
  uint32_t found = 0;
  if (int error = ChecksumOf(journal, m.saved_at, m.length, &found); error != 0)
    return error;
  *valid = found == sum;
  return 0;
}

// A whole move of the first format at `at`.
int ReadFirstFormatMove(const ByteSource& journal, uint64_t size, uint64_t at,
                        uint64_t old, MoveSection* m, bool* valid) {
  RawHeader h;
  if (int error = ReadHeader(journal, size, at, &h, valid); error != 0) return error;
  if (!*valid || h.format != kFirstFormat || h.kind != kMove) {
    *valid = false;
    return 0;
  }
  *m = MoveSection{h.a, h.b, h.c, h.b, h.c - h.b, static_cast<uint32_t>(h.d),
                   at + kJournalHeader, -1};
  if (!Plausible(*m, old)) {
    *valid = false;
    return 0;
  }
  return Sealed(journal, size, *m, h.body_checksum, valid);
}

// The window of a move in place `place` at `at`.
int ReadWindow(const ByteSource& journal, uint64_t size, uint64_t at,
               int place, uint64_t old, MoveSection* m, bool* valid) {
  RawHeader h;
  if (int error = ReadHeader(journal, size, at, &h, valid); error != 0) return error;
  *valid = *valid && h.format == kFormat && h.kind == kMove;
  if (!*valid) return 0;
  const uint64_t skip = (h.d & 0xFFFFFFFF) * kMoveWindow;
  *m = MoveSection{h.a, h.b, h.c, 0, 0, static_cast<uint32_t>(h.d >> 32),
                   at + kJournalHeader, place};
  *valid = Plausible(*m, old) && m->end - m->from > skip;
  if (!*valid) return 0;
  m->at = m->from + skip;
  m->length = std::min(kMoveWindow, m->end - m->at);
  return Sealed(journal, size, *m, h.body_checksum, valid);
}

// The move's furthest window: of the first format's moves, one after
// another after the append, the last; of the two places after them, the
// window further on.
int FindMove(const ByteSource& journal, uint64_t size, ParsedJournal* parsed) {
  const uint64_t old = parsed->append.old_length;
  uint64_t at = parsed->body_end;
  MoveSection m;
  for (bool valid = true; valid;) {
    if (int error = ReadFirstFormatMove(journal, size, at, old, &m, &valid); error != 0)
      return error;
    if (!valid) break;
    parsed->moved = true;
    parsed->move = m;
    at = m.saved_at + m.length;
  }
  parsed->places_at = at;
  for (int place = 0; place < 2; ++place) {
    bool valid = false;
    if (int error = ReadWindow(journal, size, parsed->Place(place), place, old, &m, &valid);
        error != 0)
      return error;
    if (valid && (!parsed->moved || m.at > parsed->move.at)) {
      parsed->moved = true;
      parsed->move = m;
    }
  }
  return 0;
}

// The next multiple of `of` after `at`; the last offset there is where
// none fits.
uint64_t NextMultiple(uint64_t at, uint64_t of) {
  const uint64_t next = at / of + 1;
  return next > UINT64_MAX / of ? UINT64_MAX : next * of;
}

bool AllZero(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (bytes[i] != '\0') return false;
  return true;
}

}  // namespace

Text JournalOf(const Text& mailbox) { return mailbox + ".jnl"; }

uint64_t Pieces::WriteEnd(uint64_t at) const {
  if (at < message_start()) return message_start();  // the LF before
  if (at >= message_end()) return complete();
  // Counted within the message, so that no length a header names wraps.
  const uint64_t done = (at - message_start()) / kAppendWrite * kAppendWrite;
  if (message_ - done <= kAppendWrite) return message_end();
  return message_start() + done + kAppendWrite;
}

Piece Pieces::At(uint64_t at) const {
  return {at, std::min(WriteEnd(at), NextMultiple(at, kPieceAlign))};
}

// Counted, not walked, so that no length a header may name costs time: the
// LF before; of the message's pieces that begin before `at`, its first and
// one at each cut after it, every multiple of 512 and every whole write's
// end (less those that are both: 32000 is 256 times an odd number); the
// LF after.
static_assert(kAppendWrite % kPieceAlign == kPieceAlign / 2,
              "the count of the cuts that are both");
uint64_t Pieces::Before(uint64_t at) const {
  const uint64_t start = message_start(), end = message_end();
  if (at <= old_) return 0;
  uint64_t count = lead_;
  if (const uint64_t to = std::min(at, end); to > start) {
    const uint64_t aligned = (to - 1) / kPieceAlign - start / kPieceAlign;
    const uint64_t writes = (to - start - 1) / kAppendWrite;
    uint64_t both = 0;
    if (start % kPieceAlign == 0) both = writes / 2;
    if (start % kPieceAlign == kPieceAlign / 2) both = (writes + 1) / 2;
    count += 1 + aligned + writes - both;
  }
  return at > end ? count + 1 : count;
}

int HeldSums::Get(uint64_t index, uint32_t* sum) const {
  if (sums_ == nullptr || index >= sums_->size()) return kPastTheEnd;
  *sum = (*sums_)[static_cast<size_t>(index)];
  return 0;
}

int JournalSums::Get(uint64_t index, uint32_t* sum) const {
  if (journal_ == nullptr || index >= count_) return kPastTheEnd;
  if (index < first_ || index - first_ >= held_) {
    first_ = index;
    held_ = std::min<uint64_t>(count_ - index, sizeof block_ / 4);
    if (int error = journal_->Read(at_ + 4 * index, block_, 4 * static_cast<size_t>(held_));
        error != 0) {
      held_ = 0;
      return error;
    }
  }
  *sum = Get32(block_ + 4 * (index - first_));
  return 0;
}

namespace {

// The body's bytes, a block at a time, on their way to a sink, sealed by
// their checksum as they go.
class BodyBlocks {
 public:
  BodyBlocks(BodySink& sink, ChecksumPath path) : sink_(sink), sealed_(path) {}
  int Add(uint32_t sum) {
    if (held_ == sizeof block_)
      if (int error = Pass(); error != 0) return error;
    Put32(block_ + held_, sum);
    held_ += 4;
    return 0;
  }
  int Pass() {
    const std::string_view bytes(block_, held_);
    held_ = 0;
    sealed_.Add(bytes);
    return sink_.Take(bytes);
  }
  uint32_t Sealed() const { return sealed_.Sum(); }

 private:
  BodySink& sink_;
  ChecksumStream sealed_;
  char block_[4096];
  size_t held_ = 0;
};

// Holds the checksums that a sink takes.
class HeldBody : public BodySink {
 public:
  explicit HeldBody(std::vector<uint32_t>* sums) : sums_(sums) {}
  int Take(std::string_view bytes) override {
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
      sums_->push_back(Get32(bytes.data() + at));
    return 0;
  }

 private:
  std::vector<uint32_t>* sums_;
};

}  // namespace

int StreamAppend(const AppendSection& append, const ByteSource& source,
                 BodySink& sink, uint32_t* body, bool* message) {
  const Pieces pieces = append.pieces();
  const ChecksumPath path = pieces.path();
  BodyBlocks blocks(sink, path);
  *message = false;
  const uint32_t lf = Checksum("\n");
  if (append.lead)
    if (int error = blocks.Add(lf); error != 0) return error;
  const uint64_t start = pieces.message_start();
  // On the heap, not the stack: the copy's chunk of the same size comes to
  // lie where this one did once it is let go, so that the two touch the
  // same pages of memory.
  ByteStore storage;
  char* chunk = storage.Room(kAppendWrite);
  for (uint64_t done = 0; done < append.message_length;) {
    auto count = static_cast<size_t>(
        std::min<uint64_t>(append.message_length - done, kAppendWrite));
    if (int error = source.Read(done, chunk, count); error != 0) {
      *message = true;
      return error;
    }
    for (uint64_t at = start + done; at < start + done + count;) {
      const Piece piece = pieces.At(at);
      const std::string_view bytes(chunk + (piece.start - start - done),
                                   static_cast<size_t>(piece.end - piece.start));
      if (int error = blocks.Add(Checksum(bytes, path)); error != 0) return error;
      at = piece.end;
    }
    done += count;
  }
  if (int error = blocks.Add(lf); error != 0) return error;
  if (int error = blocks.Pass(); error != 0) return error;
  *body = blocks.Sealed();
  return 0;
}

int RecordAppend(uint64_t index, uint64_t old, uint64_t message, bool lead,
                 const ByteSource& source, AppendSection* append) {
  *append = AppendSection{index, old, message, lead, {}};
  append->checksums.reserve(static_cast<size_t>(append->pieces().Count()));
  HeldBody held(&append->checksums);
  uint32_t body = 0;
  bool unread = false;
  return StreamAppend(*append, source, held, &body, &unread);
}

int MatchPieces(const Pieces& pieces, const PieceSums& sums, uint64_t at,
                uint64_t index, std::string_view bytes, bool* match) {
  const uint64_t from = at, end = at + bytes.size();
  const ChecksumPath path = pieces.path();
  *match = end <= pieces.complete();
  for (; at < end && *match; ++index) {
    const Piece piece = pieces.At(at);
    uint32_t want = 0;
    if (int error = sums.Get(index, &want); error != 0) return error;
    *match = piece.end <= end &&
             Checksum(bytes.substr(static_cast<size_t>(at - from),
                                   static_cast<size_t>(piece.end - piece.start)),
                      path) == want;
    at = piece.end;
  }
  return 0;
}

Scan ScanPieces(const Pieces& pieces, const PieceSums& sums,
                const ByteSource& source, uint64_t at, uint64_t index,
                uint64_t limit, bool zeros_pass) {
  char window[kAppendWrite];
  uint64_t held_from = at, held_to = at;
  const ChecksumPath path = pieces.path();
  Scan scan;
  for (; at < pieces.complete(); ++index) {
    Piece piece = pieces.At(at);
    if (piece.end > limit) break;
    uint32_t want = 0;
    if (scan.error = sums.Get(index, &want); scan.error != 0) break;
    if (piece.end > held_to) {
      held_from = piece.start;
      held_to = held_from + std::min<uint64_t>(limit - held_from, sizeof window);
      scan.error = source.Read(held_from, window,
                               static_cast<size_t>(held_to - held_from));
      if (scan.error != 0) break;
    }
    const char* bytes = window + (piece.start - held_from);
    auto count = static_cast<size_t>(piece.end - piece.start);
    if (Checksum(std::string_view(bytes, count), path) != want) {
      if (!zeros_pass || !AllZero(bytes, count)) break;
      scan.lost = true;
    }
    at = piece.end;
  }
  scan.end = at;
  return scan;
}

Text EncodeAppend(const AppendSection& append) {
  Text body(4 * append.checksums.size(), '\0');
  for (size_t i = 0; i < append.checksums.size(); ++i)
    Put32(&body[4 * i], append.checksums[i]);
  return EncodeAppendHeader(append, Checksum(body)) + body;
}

Text EncodeAppendHeader(const AppendSection& append, uint32_t body) {
  return Header({kFormat, kAppend, append.index, append.old_length,
                 append.message_length, append.lead ? 1U : 0U, body});
}

Text EncodeMoveHeader(const MoveSection& move, uint32_t sum) {
  const uint64_t number = (move.at - move.from) / kMoveWindow;
  return Header({kFormat, kMove, move.to, move.from, move.end,
                 number | (uint64_t{move.tail_checksum} << 32), sum});
}

Text EncodeAppendHeader(const ParsedJournal& journal) {
  return EncodeAppendHeader(journal.append, journal.body_checksum);
}

Expected<ParsedJournal> ParseJournal(const ByteSource& journal) {
  ParsedJournal parsed;
  uint64_t size = 0;
  RawHeader h;
  bool whole = false;
  int error = journal.Size(&size);
  if (error == 0) error = ReadHeader(journal, size, 0, &h, &whole);
  if (error == 0 && !whole) {
    bool torn = false;
    error = LooksTorn(journal, size, &torn);
    parsed.kind = torn ? JournalKind::kTorn : JournalKind::kForeign;
  }
  if (error != 0) return Expected<ParsedJournal>(Error(error));
  if (!whole) return parsed;
  // A format this build does not know is another build's to repair.
  if ((h.format != kFormat && h.format != kFirstFormat) || h.kind != kAppend ||
      !AppendFields(h, &parsed))
    return parsed;
  // The header and the body are one write, made before anything is
  // appended: a whole header with a body that is not whole is a tear too.
  if (size < parsed.body_end) {
    parsed.kind = JournalKind::kTorn;
    return parsed;
  }
  parsed.kind = JournalKind::kLive;
  parsed.sums = JournalSums(&journal, kJournalHeader, parsed.append.pieces().Count());
  if (int found = FindMove(journal, size, &parsed); found != 0)
    return Expected<ParsedJournal>(Error(found));
  return parsed;
}

int AppendSealed(const ParsedJournal& journal, const ByteSource& file,
                 bool* sealed) {
  uint32_t sum = 0;
  int error = ChecksumOf(file, kJournalHeader, journal.body_end - kJournalHeader, &sum);
  *sealed = error == 0 && sum == journal.body_checksum;
  return error;
}

}  // namespace msglift
