// The mailbox's journal, after a database's rollback journal: written and
// put on the disk before the first byte of a message is appended, removed
// once the mailbox is complete, so that the next run can repair a mailbox
// whose append was ended by anything at all (kill -9, a crash, a power
// cut), judging from the bytes alone what is this run's.
//
// The file `<mailbox>.jnl` beside the file the mailbox name leads to is a
// run of sections, each a 64-byte header that carries its own checksum,
// then its body; every number is little-endian, the same for every build.
//
//   0  16  "msglift journal\n"
//  16   4  format (2; a build reads 1 too, and refuses any other)
//  20   4  kind: 1 an append, 2 a move
//  24  32  the kind's fields, four of 8 bytes
//  56   4  the body's checksum
//  60   4  the checksum of bytes 0 to 59
//
// A checksum is the low 32 bits of XXH3-64 (xxHash) over the bytes
// (base/checksum.h): a library's, and fast enough to go over every byte of
// a large message more than once.
//
// A run writes its append's journal as it reads the message for the
// checksums: the body a block at a time from offset 64 on, then the header
// at offset 0 with the body's checksum, then one flush of the file and one
// of its folder before the first byte is appended. Until the header is
// there, the journal's first 64 bytes are zeros or nothing: a journal torn
// before its flush is told so, as one torn within a single write is.
//
// An append (always the first section) names the mailbox by its file index
// (the inode on POSIX), its length before the append, the message's length
// and whether an LF goes before the message (1: the mailbox did not end
// with one, so that the message starts a line of its own; format 1 has the
// count of pieces in that field, and no LF before). The append writes that
// LF (a write of its own), the message and one LF. Its body holds the
// checksum of each piece of what the append writes: the appended range cut
// at every multiple of 512 of the file's offsets (no system keeps less of
// a write than a whole sector, nor does a killed write stop elsewhere but
// at a page's end) and at the end of each write, so the repair can tell
// byte for byte how much of the message is in the mailbox.
//
// A move (written only by a repair, after the append) takes the bytes
// [from, end) that another program put after a fragment down to `to`, a
// window of at most kMoveWindow bytes at a time: each window is saved in
// the journal and flushed before it is written at its new place, and
// flushed there before the next is saved. Its fields: `to`, `from`,
// `end`, and the window's number (low 32 bits) with the checksum of what
// the finished move leaves past its new end before the cut (high 32
// bits); its body is the window's bytes. The windows take turns in two
// places after the last section before them, each kMoveWindow bytes long,
// so a journal never grows by more than two windows; the one furthest on
// is the move's state. Format 1 saved a whole move in one section (its
// fourth field the tail's checksum), which a repair still finishes. No
// move goes below the append's old length: one that does is no section of
// this tool's, and is left out.
#ifndef MSGLIFT_HANDOFF_JOURNAL_H_
#define MSGLIFT_HANDOFF_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/checksum.h"
#include "base/expected.h"
#include "base/text.h"
#include "handoff/byte_source.h"

namespace msglift {

inline constexpr size_t kJournalHeader = 64;
inline constexpr uint64_t kPieceAlign = 512;
// The copy's chunk: the size of each write of a message but the last,
// which an append's journal cuts its pieces at (a change is a new format).
inline constexpr uint64_t kAppendWrite = 32000;
// The most bytes a move saves at a time: the free space a repair needs.
inline constexpr uint64_t kMoveWindow = uint64_t{1} << 20;

// The journal's name beside the file the mailbox name leads to, as long as
// the companion's.
Text JournalOf(const Text& mailbox);

// One piece of an append: bytes [start, end) of the mailbox.
struct Piece {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The pieces of an append at `old` of an LF when `lead`, the `message`
// bytes and an LF, in order. The first piece of each write begins at the
// write's start.
class Pieces {
 public:
  Pieces(uint64_t old, uint64_t message, bool lead)
      : old_(old), message_(message), lead_(lead ? 1 : 0) {}
  uint64_t old_length() const { return old_; }
  uint64_t message_start() const { return old_ + lead_; }
  uint64_t message_end() const { return old_ + lead_ + message_; }
  uint64_t complete() const { return message_end() + 1; }
  // The piece that begins at `at`, a piece's start within the append.
  Piece At(uint64_t at) const;
  // The end of the write that `at`, within the append, belongs to.
  uint64_t WriteEnd(uint64_t at) const;
  uint64_t Count() const { return Before(complete()); }
  // The number of the piece that begins at `at` (a piece's start within
  // the append, or its end): how many lie before it, counted, not walked.
  uint64_t Before(uint64_t at) const;
  // The path of the append's checksums: the widest vectors for a large
  // message.
  ChecksumPath path() const { return PathFor(message_); }

 private:
  uint64_t old_;
  uint64_t message_;
  uint64_t lead_;
};

struct AppendSection {
  uint64_t index = 0;  // the mailbox's file index, its inode on POSIX
  uint64_t old_length = 0;
  uint64_t message_length = 0;
  bool lead = false;   // an LF before the message
  // One per piece, in order, where a record is held in memory
  // (RecordAppend); a run's journal and a journal read back keep them in
  // the file (JournalSums).
  std::vector<uint32_t> checksums;
  Pieces pieces() const { return Pieces(old_length, message_length, lead); }
};

// Where a scan finds the checksum of each piece.
class PieceSums {
 public:
  virtual ~PieceSums() = default;
  // 0 and the checksum of piece `index`, or why it cannot be had.
  [[nodiscard]] virtual int Get(uint64_t index, uint32_t* sum) const = 0;
};

// The run's own record. Safe in a signal handler.
class HeldSums : public PieceSums {
 public:
  HeldSums() = default;
  explicit HeldSums(const std::vector<uint32_t>& sums) : sums_(&sums) {}
  int Get(uint64_t index, uint32_t* sum) const override;

 private:
  const std::vector<uint32_t>* sums_ = nullptr;
};

// The checksums in a journal's file, read a block at a time as a scan
// comes to them: however many a header names, they cost no more memory
// than the block.
class JournalSums : public PieceSums {
 public:
  JournalSums() = default;
  JournalSums(const ByteSource* journal, uint64_t at, uint64_t count)
      : journal_(journal), at_(at), count_(count) {}
  int Get(uint64_t index, uint32_t* sum) const override;

 private:
  const ByteSource* journal_ = nullptr;
  uint64_t at_ = 0, count_ = 0;
  mutable char block_[4096] = {};
  mutable uint64_t first_ = 0, held_ = 0;  // the pieces the block holds
};

// One window of a move: the move takes [from, end) down to `to`, and this
// window is the `length` bytes at `at`, saved at `saved_at` in the
// journal. A format-1 move is one window of all its bytes.
struct MoveSection {
  uint64_t to = 0;
  uint64_t from = 0;
  uint64_t end = 0;           // the mailbox's length when the move began
  uint64_t at = 0;
  uint64_t length = 0;
  uint32_t tail_checksum = 0;  // of [new_end(), end) when the move began
  uint64_t saved_at = 0;
  int place = -1;  // which of the two places it is in; -1 a format-1 move
  uint64_t new_end() const { return to + (end - from); }
  uint64_t dest() const { return to + (at - from); }
};

// The journal of `append`, checksums and all.
Text EncodeAppend(const AppendSection& append);
// The header of the append `append` whose body's checksum is `body`.
Text EncodeAppendHeader(const AppendSection& append, uint32_t body);
// The header of a window of a move; its body, the window's bytes, follows
// it. `sum` is their checksum.
Text EncodeMoveHeader(const MoveSection& move, uint32_t sum);

// Where the checksums of an append go as they are taken: their bytes as
// the journal's body holds them, a block at a time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the body's next bytes, whole checksums: 0, or why not.
  [[nodiscard]] virtual int Take(std::string_view bytes) = 0;
};

// The bytes of the body of the append `append` whose message `source`
// holds from its start: the checksum of each piece, the message read a
// write's worth at a time, handed to `sink` a block at a time, and the
// body's own checksum in `*body`. An error when the message cannot be
// read (`*message` true) or the sink took a block no more.
[[nodiscard]] int StreamAppend(const AppendSection& append,
                               const ByteSource& source, BodySink& sink,
                               uint32_t* body, bool* message);

// The append of the `message` bytes that `source` holds from its start,
// after an LF when `lead`, and an LF, at the end `old` of the mailbox
// whose file index is `index`, its checksums held in memory. An error when
// the message cannot be read.
[[nodiscard]] int RecordAppend(uint64_t index, uint64_t old, uint64_t message,
                               bool lead, const ByteSource& source,
                               AppendSection* append);

// Whether `bytes`, to lie at `at` (a piece's start, of piece number
// `index`), are the pieces whose checksums `sums` holds: 0 and `*match`,
// or why a checksum could not be had.
[[nodiscard]] int MatchPieces(const Pieces& pieces, const PieceSums& sums,
                              uint64_t at, uint64_t index,
                              std::string_view bytes, bool* match);

// How far the pieces of an append are at their place in `source`.
struct Scan {
  uint64_t end = 0;  // where the first piece that is not begins
  bool lost = false;  // a piece of zeros was let pass
  int error = 0;      // a read that failed stopped the scan: it tells nothing
};

// Scans the pieces `pieces` in `source` from the one numbered `index`,
// which begins at `at`, to the first that does not match its checksum in
// `sums` or reaches past `limit` (at most the source's size). With
// `zeros_pass`, a piece that is all zero bytes passes as the append's too:
// what a crash leaves where a file's size reached the disk before its
// bytes did. Safe in a signal handler.
Scan ScanPieces(const Pieces& pieces, const PieceSums& sums,
                const ByteSource& source, uint64_t at, uint64_t index,
                uint64_t limit, bool zeros_pass);

// What a journal's bytes are.
enum class JournalKind {
  kLive,     // an append, and any moves after it
  kTorn,     // the start of a journal whose writing never got through
  kForeign,  // not this tool's journal, or of a format it does not know
};

struct ParsedJournal {
  JournalKind kind = JournalKind::kForeign;
  uint32_t format = 0;
  AppendSection append;  // its checksums in `sums`
  JournalSums sums;
  uint64_t body_end = 0;     // where the append's checksums end
  uint32_t body_checksum = 0;
  // The furthest window of a move, when there is one (`moved`).
  bool moved = false;
  MoveSection move;
  uint64_t places_at = 0;  // where the two places of a move's windows lie
  uint64_t Place(int place) const {
    return places_at + static_cast<uint64_t>(place) * (kJournalHeader + kMoveWindow);
  }
};

// Reads a journal's sections, each checked against its checksums as far
// as the judgement needs them; an error when a read failed. Nothing a
// header says is believed beyond what the file holds: its checksums stay
// in the file, read as a scan comes to them.
[[nodiscard]] Expected<ParsedJournal> ParseJournal(const ByteSource& journal);

// Whether the append's checksums in the journal's file `file` are those
// its header sealed: read once through, for a judgement that rests on
// pieces of zeros.
[[nodiscard]] int AppendSealed(const ParsedJournal& journal,
                               const ByteSource& file, bool* sealed);

// The append's header in this build's format, for a journal of the first
// format that a repair goes on to write moves into: the older build then
// refuses it rather than misread them.
Text EncodeAppendHeader(const ParsedJournal& journal);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_JOURNAL_H_
