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
//  16   4  format (1)
//  20   4  kind: 1 an append, 2 a move
//  24  32  the kind's fields
//  56   4  the body's checksum
//  60   4  the checksum of bytes 0 to 59
//
// A checksum is the low 32 bits of XXH3-64 (xxHash) over the bytes: a
// library's, and fast enough to go over every byte of a large message more
// than once.
//
// An append (always the first section) names the mailbox by its file index
// (the inode on POSIX), its length before the append and the message's
// length; the append writes the message and one LF. Its body holds the
// checksum of each piece of what the append writes: the appended range cut at
// every multiple of 512 of the file's offsets (no system keeps less of a
// write than a whole sector, nor does a killed write stop elsewhere but at
// a page's end) and at the end of each write, so the repair can tell byte
// for byte how much of the message is in the mailbox.
//
// A move (written only by a repair, after the append) saves the bytes that
// another program put after a fragment, before they are moved down over
// it: the place they go, the place they are, the mailbox's length then,
// the checksum of what the finished move leaves past its new end before the
// cut; its body is the saved bytes. No move goes below the append's old
// length: one that does is no section of this tool's, and is left out.
#ifndef MSGLIFT_HANDOFF_JOURNAL_H_
#define MSGLIFT_HANDOFF_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace msglift {

inline constexpr size_t kJournalHeader = 64;
inline constexpr uint64_t kPieceAlign = 512;
// The size of each write of an append but the last two (the message's end
// and the LF).
inline constexpr uint64_t kAppendWrite = 32000;

// The journal's name beside the file the mailbox name leads to, as long as
// the companion's.
Text JournalOf(const Text& mailbox);

// The checksum of `bytes`.
uint32_t Checksum(std::string_view bytes);

// One piece of an append: bytes [start, end) of the mailbox.
struct Piece {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The pieces of an append of `count` bytes at `old`, in order. The first
// piece of each write begins at the write's start.
class Pieces {
 public:
  Pieces(uint64_t old, uint64_t message) : old_(old), message_(message) {}
  uint64_t old_length() const { return old_; }
  uint64_t message_length() const { return message_; }
  uint64_t complete() const { return old_ + message_ + 1; }
  // The piece that begins at `at`, a piece's start within the append.
  Piece At(uint64_t at) const;
  uint64_t Count() const;
  // How many pieces lie in [from, to), both pieces' starts or the end.
  uint64_t Between(uint64_t from, uint64_t to) const;

 private:
  uint64_t NextWriteEnd(uint64_t at) const;

  uint64_t old_;
  uint64_t message_;
};

struct AppendSection {
  uint64_t index = 0;  // the mailbox's file index, its inode on POSIX
  uint64_t old_length = 0;
  uint64_t message_length = 0;
  std::vector<uint32_t> checksums;  // one per piece, in order
  Pieces pieces() const { return Pieces(old_length, message_length); }
};

struct MoveSection {
  uint64_t to = 0;
  uint64_t from = 0;
  uint64_t end = 0;      // the mailbox's length when the move began
  uint32_t tail_checksum = 0; // of the bytes at [to + (end - from), end) then
  uint32_t saved_checksum = 0;
  uint64_t saved_at = 0;  // where the saved bytes begin in the journal
  uint64_t saved() const { return end - from; }
};

Text EncodeAppend(const AppendSection& append);
// The move's header; its body, the saved bytes, follows it.
Text EncodeMoveHeader(const MoveSection& move);

// Random access to a file's bytes: the journal's or the mailbox's.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // The bytes [at, at + count); false when they cannot be read whole.
  virtual bool Read(uint64_t at, char* into, size_t count) const = 0;
};

// `bytes` as if they lay at offset `at` of a file that ends with them.
class BytesAt : public ByteSource {
 public:
  BytesAt(uint64_t at, std::string_view bytes) : at_(at), bytes_(bytes) {}
  uint64_t size() const override { return at_ + bytes_.size(); }
  bool Read(uint64_t at, char* into, size_t count) const override;

 private:
  uint64_t at_;
  std::string_view bytes_;
};

// The checksum of bytes [at, at + count) of `source`, read a chunk at a
// time (the same as Checksum() of them at once);
// false when they cannot be read.
bool ChecksumOf(const ByteSource& source, uint64_t at, uint64_t count,
                uint32_t* sum);

// The append of the `message` bytes that `source` holds from its start,
// and an LF, at the end `old` of the mailbox whose file index is `index`:
// the checksum of each piece, read a write's worth at a time. False when the
// message cannot be read.
bool RecordAppend(uint64_t index, uint64_t old, uint64_t message,
                  const ByteSource& source, AppendSection* append);

// How far the pieces of an append are at their place in `source`.
struct Scan {
  uint64_t end = 0;         // where the first piece that is not begins
  bool lost = false;        // a piece of zeros was let pass
  bool unreadable = false;  // the source refused a read
};

// Scans the pieces of `append` in `source` from the one numbered `index`,
// which begins at `at`, to the first that does not match or reaches past
// `limit` (at most the source's size). With `zeros_pass`, a piece that is
// all zero bytes passes as this append's too: what a crash leaves where a
// file's size reached the disk before its bytes did. Safe in a signal
// handler.
Scan ScanPieces(const AppendSection& append, const ByteSource& source,
                uint64_t at, size_t index, uint64_t limit, bool zeros_pass);

// What a journal's bytes are.
enum class JournalKind {
  kLive,     // an append, and any moves after it
  kTorn,     // the start of a journal whose writing never got through
  kForeign,  // not this tool's journal, or one it cannot read
};

struct ParsedJournal {
  JournalKind kind = JournalKind::kForeign;
  AppendSection append;
  std::vector<MoveSection> moves;  // each whole; a torn last one is left out
};

// Reads a journal's sections, each checked against its checksums.
ParsedJournal ParseJournal(const ByteSource& journal);

}  // namespace msglift

#endif  // MSGLIFT_HANDOFF_JOURNAL_H_
