#include "handoff/journal.h"

// Header-only: every build compiles the same hash from Debian's
// libxxhash-dev.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>

namespace msglift {

namespace {

constexpr std::string_view kMagic("msglift journal\n", 16);
constexpr uint32_t kFormat = 1;
constexpr uint32_t kAppend = 1;
constexpr uint32_t kMove = 2;
// The checksum over a header covers everything before it.
constexpr size_t kHeaderChecksumAt = kJournalHeader - 4;
constexpr size_t kBodyChecksumAt = kJournalHeader - 8;
// The most pieces an append may name: far more than any mailbox holds, but
// a damaged count can neither wrap nor ask for all memory.
constexpr uint64_t kMostPieces = uint64_t{1} << 32;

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

// A header with its magic, format, kind and fields; the two checksums follow.
Text Header(uint32_t kind, uint64_t a, uint64_t b, uint64_t c, uint64_t d,
            uint32_t body_checksum) {
  Text header(kJournalHeader, '\0');
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  Put32(&header[16], kFormat);
  Put32(&header[20], kind);
  Put64(&header[24], a);
  Put64(&header[32], b);
  Put64(&header[40], c);
  Put64(&header[48], d);
  Put32(&header[kBodyChecksumAt], body_checksum);
  Put32(&header[kHeaderChecksumAt],
        Checksum(std::string_view(header.data(), kHeaderChecksumAt)));
  return header;
}

struct RawHeader {
  uint32_t format = 0;
  uint32_t kind = 0;
  uint64_t a = 0, b = 0, c = 0, d = 0;
  uint32_t body_checksum = 0;
};

// A header whose magic and checksum are right: written whole. Its format
// and kind are the caller's to judge.
bool ReadHeader(const ByteSource& journal, uint64_t at, RawHeader* header) {
  char bytes[kJournalHeader];
  if (!journal.Read(at, bytes, sizeof bytes)) return false;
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

// The start of a journal whose write never got through, as a crash or a
// kill leaves it: nothing, the start of the magic, or zeros where the size
// reached the disk before the bytes did. Anything else is another's file.
bool LooksTorn(const ByteSource& journal) {
  char bytes[16] = {};
  size_t have = static_cast<size_t>(std::min<uint64_t>(journal.size(), 16));
  if (!journal.Read(0, bytes, have)) return false;
  for (size_t i = 0; i < have; ++i)
    if (bytes[i] != kMagic[i] && bytes[i] != '\0') return false;
  return true;
}

// The header and the body are one write, made before anything is
// appended: a whole header with a body that is not whole is a tear too. A
// whole header of another format or kind is not this tool's to judge.
JournalKind ReadAppend(const ByteSource& journal, AppendSection* append) {
  RawHeader h;
  if (!ReadHeader(journal, 0, &h))
    return LooksTorn(journal) ? JournalKind::kTorn : JournalKind::kForeign;
  // The complete length must not wrap.
  if (h.format != kFormat || h.kind != kAppend || h.b > UINT64_MAX - 1 - h.c)
    return JournalKind::kForeign;
  append->index = h.a;
  append->old_length = h.b;
  append->message_length = h.c;
  uint64_t count = append->pieces().Count();
  if (count != h.d || count >= kMostPieces) return JournalKind::kForeign;
  if (journal.size() < kJournalHeader + 4 * count) return JournalKind::kTorn;
  Text body(4 * count, '\0');
  if (!journal.Read(kJournalHeader, body.data(), body.size()))
    return JournalKind::kForeign;
  if (Checksum(body) != h.body_checksum) return JournalKind::kTorn;
  append->checksums.resize(count);
  for (uint64_t i = 0; i < count; ++i) append->checksums[i] = Get32(&body[4 * i]);
  return JournalKind::kLive;
}

// A repair moves bytes down to the old length at the lowest: a move below
// it would overwrite mail that was there before the append.
bool ReadMove(const ByteSource& journal, uint64_t at, uint64_t old,
              MoveSection* move) {
  RawHeader h;
  if (!ReadHeader(journal, at, &h) || h.format != kFormat || h.kind != kMove)
    return false;
  move->to = h.a;
  move->from = h.b;
  move->end = h.c;
  move->tail_checksum = static_cast<uint32_t>(h.d);
  move->saved_checksum = h.body_checksum;
  move->saved_at = at + kJournalHeader;
  if (move->to < old || move->to >= move->from || move->from > move->end)
    return false;
  uint32_t sum = 0;
  return move->saved_at <= journal.size() &&
         journal.size() - move->saved_at >= move->saved() &&
         ChecksumOf(journal, move->saved_at, move->saved(), &sum) &&
         sum == move->saved_checksum;
}

uint64_t NextMultiple(uint64_t at, uint64_t of) { return (at / of + 1) * of; }

}  // namespace

Text JournalOf(const Text& mailbox) { return mailbox + ".jnl"; }

uint32_t Checksum(std::string_view bytes) {
  return static_cast<uint32_t>(XXH3_64bits(bytes.data(), bytes.size()));
}

bool BytesAt::Read(uint64_t at, char* into, size_t count) const {
  if (at < at_ || at - at_ > bytes_.size() || count > bytes_.size() - (at - at_))
    return false;
  std::memcpy(into, bytes_.data() + (at - at_), count);
  return true;
}

bool ChecksumOf(const ByteSource& source, uint64_t at, uint64_t count,
                uint32_t* sum) {
  char buffer[32768];
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  while (count > 0) {
    size_t part = static_cast<size_t>(std::min<uint64_t>(count, sizeof buffer));
    if (!source.Read(at, buffer, part)) return false;
    XXH3_64bits_update(&state, buffer, part);
    at += part;
    count -= part;
  }
  // Streamed or at once, the same bytes give the same hash.
  *sum = static_cast<uint32_t>(XXH3_64bits_digest(&state));
  return true;
}

uint64_t Pieces::NextWriteEnd(uint64_t at) const {
  uint64_t message_end = old_ + message_;
  if (at >= message_end) return complete();
  uint64_t write = (at - old_) / kAppendWrite + 1;
  return std::min(message_end, old_ + write * kAppendWrite);
}

Piece Pieces::At(uint64_t at) const {
  return {at, std::min(NextWriteEnd(at), NextMultiple(at, kPieceAlign))};
}

// Counted, not walked, so that no length a header may name costs time: the
// multiples of 512 inside the message, the ends of its whole writes that
// lie inside it (less those that are such multiples too: 32000 is 256
// times an odd number), the message's end, and the LF's.
uint64_t Pieces::Count() const {
  uint64_t message_end = old_ + message_;
  uint64_t aligned =
      message_ == 0 ? 0 : (message_end - 1) / kPieceAlign - old_ / kPieceAlign;
  uint64_t writes = message_ == 0 ? 0 : (message_ - 1) / kAppendWrite;
  uint64_t both = 0;
  if (old_ % kPieceAlign == 0) both = writes / 2;
  if (old_ % kPieceAlign == kPieceAlign / 2) both = (writes + 1) / 2;
  return aligned + writes - both + (message_ > 0 ? 1 : 0) + 1;
}

namespace {

bool AllZero(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (bytes[i] != '\0') return false;
  return true;
}

}  // namespace

bool RecordAppend(uint64_t index, uint64_t old, uint64_t message,
                  const ByteSource& source, AppendSection* append) {
  *append = AppendSection{index, old, message, {}};
  const Pieces pieces = append->pieces();
  append->checksums.reserve(static_cast<size_t>(pieces.Count()));
  char chunk[kAppendWrite];
  for (uint64_t done = 0; done < message;) {
    auto count = static_cast<size_t>(std::min<uint64_t>(message - done, sizeof chunk));
    if (!source.Read(done, chunk, count)) return false;
    for (uint64_t at = old + done; at < old + done + count;) {
      Piece piece = pieces.At(at);
      append->checksums.push_back(Checksum(std::string_view(
          chunk + (piece.start - old - done),
          static_cast<size_t>(piece.end - piece.start))));
      at = piece.end;
    }
    done += count;
  }
  append->checksums.push_back(Checksum("\n"));
  return true;
}

Scan ScanPieces(const AppendSection& append, const ByteSource& source,
                uint64_t at, size_t index, uint64_t limit, bool zeros_pass) {
  char window[kAppendWrite];
  uint64_t held_from = at, held_to = at;
  const Pieces pieces = append.pieces();
  Scan scan;
  for (; at < pieces.complete(); ++index) {
    Piece piece = pieces.At(at);
    if (piece.end > limit || index >= append.checksums.size()) break;
    if (piece.end > held_to) {
      held_from = piece.start;
      held_to = std::min(limit, held_from + sizeof window);
      if (!source.Read(held_from, window,
                       static_cast<size_t>(held_to - held_from))) {
        scan.unreadable = true;
        break;
      }
    }
    const char* bytes = window + (piece.start - held_from);
    auto count = static_cast<size_t>(piece.end - piece.start);
    if (Checksum(std::string_view(bytes, count)) != append.checksums[index]) {
      if (!zeros_pass || !AllZero(bytes, count)) break;
      scan.lost = true;
    }
    at = piece.end;
  }
  scan.end = at;
  return scan;
}

uint64_t Pieces::Between(uint64_t from, uint64_t to) const {
  uint64_t count = 0;
  for (uint64_t at = from; at < to; at = At(at).end) ++count;
  return count;
}

// One buffer for the header and the body: a large message's body is a
// sizeable share of the run's memory.
Text EncodeAppend(const AppendSection& append) {
  Text bytes(kJournalHeader + 4 * append.checksums.size(), '\0');
  for (size_t i = 0; i < append.checksums.size(); ++i)
    Put32(&bytes[kJournalHeader + 4 * i], append.checksums[i]);
  Text header = Header(kAppend, append.index, append.old_length,
                       append.message_length, append.checksums.size(),
                       Checksum(std::string_view(bytes).substr(kJournalHeader)));
  std::memcpy(bytes.data(), header.data(), kJournalHeader);
  return bytes;
}

Text EncodeMoveHeader(const MoveSection& move) {
  return Header(kMove, move.to, move.from, move.end, move.tail_checksum,
                move.saved_checksum);
}

ParsedJournal ParseJournal(const ByteSource& journal) {
  ParsedJournal parsed;
  parsed.kind = ReadAppend(journal, &parsed.append);
  if (parsed.kind != JournalKind::kLive) return parsed;
  uint64_t at = kJournalHeader + 4 * parsed.append.checksums.size();
  MoveSection move;
  while (ReadMove(journal, at, parsed.append.old_length, &move)) {
    parsed.moves.push_back(move);
    at = move.saved_at + move.saved();
  }
  return parsed;
}

}  // namespace msglift
