// The journal's parser and the repair on arbitrary journals and mailboxes,
// against what a repair may do at all: the bytes before the journal's old
// length never change; the mailbox is cut only where it ends within bytes
// whose pieces verify (or are zeros, as a crash leaves them, where the
// checksums are those the journal was sealed with); every byte the judge
// does not call the run's stays, in order; a read that fails is never a
// verdict: it ends the judgement with an error, or changes nothing; no
// length a header names costs time or memory (the fuzzer's -timeout and
// -rss_limit_mb catch that).
//
// Input: one byte of flags, with kRecord two bytes (little-endian) of how
// many bytes of the mailbox the run wrote, with kFailing one byte of which
// read fails, four bytes of the journal's length, the journal, then the
// mailbox. The flags make the journal one the tool could have written, so
// that the fuzzer meets the judge, not only the checksums:
//   kRecord            the append recorded from a message that is the
//                      mailbox's bytes from the old length on (after the
//                      LF before it, with kLead), for as many bytes as
//                      said, and 'x' after; the old length and the
//                      message's length are the header's, any up to the
//                      end of the numbers
//   kMovesFromMailbox  each move's saved bytes and tail checksum taken
//                      from the mailbox, as a repair saves them
//   kSeal              every section's checksums made right
//   kOnFiles           the repair run on real files too, through a
//                      TargetFile (slower: it flushes)
//   kLead              the recorded append has an LF before the message
//   kFailing           the nth read or length of the journal and the
//                      mailbox fails (on files: of the file system)
#include "handoff/journal.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "handoff/repair.h"
#include "handoff/target_file.h"
#include "platform/file_system.h"
#include "platform/forwarding_file_system.h"
#include "reference.h"

namespace {

using msglift::AppendSection;
using msglift::JournalKind;
using msglift::Judgement;
using msglift::MoveSection;
using msglift::ParsedJournal;
using msglift::Verdict;

constexpr uint8_t kRecord = 1, kMovesFromMailbox = 2, kSeal = 4, kOnFiles = 8,
                  kLead = 16, kFailing = 32;
constexpr uint64_t kHeader = 64;
constexpr uint64_t kWindow = msglift::kMoveWindow;
// What a recording reads at most.
constexpr uint64_t kMostRecorded = 1 << 20;

std::string g_root, g_box, g_journal, g_companion;

// ---- the bytes ------------------------------------------------------------

// The checksum as the journal's format names it, straight from xxHash.
uint32_t Sum(std::string_view bytes) {
  return static_cast<uint32_t>(XXH3_64bits(bytes.data(), bytes.size()));
}

uint64_t Get(const std::string& bytes, uint64_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void Put(std::string& bytes, uint64_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::string_view Part(const std::string& bytes, uint64_t at, uint64_t count) {
  if (at >= bytes.size()) return {};
  return std::string_view(bytes).substr(at, count);
}

// The append's fields as its header names them, of either format.
struct Fields {
  uint32_t format = 0;
  uint64_t old = 0, message = 0;
  bool lead = false;
  bool plausible = false;  // lengths that do not wrap
  uint64_t count = 0;
};

Fields AppendFields(const std::string& journal) {
  Fields f;
  if (journal.size() < kHeader) return f;
  f.format = static_cast<uint32_t>(Get(journal, 16, 4));
  f.old = Get(journal, 32, 8);
  f.message = Get(journal, 40, 8);
  f.lead = f.format == 2 && Get(journal, 48, 8) == 1;
  f.plausible = f.old <= UINT64_MAX - 2 - f.message;
  if (f.plausible)
    f.count = f.format == 1 ? Get(journal, 48, 8)
                            : msglift::Pieces(f.old, f.message, f.lead).Count();
  return f;
}

// Where the append's body ends, as its header's count says, within the
// journal.
uint64_t AppendEnd(const std::string& journal) {
  Fields f = AppendFields(journal);
  if (!f.plausible) return journal.size();
  return f.count <= (journal.size() - kHeader) / 4 ? kHeader + 4 * f.count
                                                   : journal.size();
}

// A first-format move's saved bytes as its header names them, at most the
// journal; a window's, at most a window.
uint64_t SavedOf(const std::string& journal, uint64_t at) {
  uint64_t to = Get(journal, at + 24, 8), from = Get(journal, at + 32, 8),
           end = Get(journal, at + 40, 8);
  if (Get(journal, at + 16, 4) == 1)
    return from <= end && end - from <= journal.size() ? end - from : journal.size();
  uint64_t skip = (Get(journal, at + 48, 8) & 0xFFFFFFFF) * kWindow;
  if (to >= from || from > end || end - from <= skip) return 0;
  return std::min(kWindow, end - from - skip);
}

// ---- journals the tool could have written ---------------------------------

// The message a run wrote: `ours` bytes of the mailbox from `start` on,
// then 'x' (bytes the mailbox does not hold).
class Message : public msglift::ByteSource {
 public:
  Message(const std::string& mailbox, uint64_t start, uint64_t ours,
          uint64_t size)
      : mailbox_(mailbox), start_(start), ours_(ours), size_(size) {}
  int Size(uint64_t* size) const override {
    *size = size_;
    return 0;
  }
  int Read(uint64_t at, char* into, size_t count) const override {
    if (at + count > size_) return msglift::kPastTheEnd;
    for (size_t i = 0; i < count; ++i) {
      uint64_t in_mailbox = start_ + at + i;
      into[i] = at + i < ours_ && in_mailbox >= start_ && in_mailbox < mailbox_.size()
                    ? mailbox_[in_mailbox]
                    : 'x';
    }
    return 0;
  }

 private:
  const std::string& mailbox_;
  uint64_t start_, ours_, size_;
};

std::string Recorded(std::string journal, const std::string& mailbox,
                     uint64_t ours, bool lead, bool* recorded) {
  uint64_t rest = AppendEnd(journal);
  journal.resize(std::max<size_t>(journal.size(), kHeader), '\0');
  uint64_t index = Get(journal, 24, 8), old = Get(journal, 32, 8),
           message = Get(journal, 40, 8);
  if (message > kMostRecorded || old > UINT64_MAX - 2 - message) return journal;
  AppendSection append;
  *recorded = msglift::RecordAppend(index, old, message, lead,
                                    Message(mailbox, old + (lead ? 1 : 0), ours, message),
                                    &append) == 0;
  return msglift::EncodeAppend(append) + journal.substr(rest);
}

std::string MovesFromMailbox(std::string journal, const std::string& mailbox) {
  for (uint64_t at = AppendEnd(journal); at + kHeader <= journal.size();) {
    uint64_t to = Get(journal, at + 24, 8), from = Get(journal, at + 32, 8),
             end = Get(journal, at + 40, 8);
    if (to >= from || from > end || end > mailbox.size()) break;
    uint64_t new_end = to + (end - from);
    uint64_t tail = Sum(Part(mailbox, new_end, end - new_end));
    if (Get(journal, at + 16, 4) == 1) {
      Put(journal, at + 48, tail, 8);
      uint64_t saved = end - from;
      journal.resize(std::max<size_t>(journal.size(), at + kHeader + saved));
      journal.replace(at + kHeader, saved, mailbox, from, saved);
      at += kHeader + saved;
      continue;
    }
    // A window: the one after the first format's moves, in the first place.
    if (from == end) break;
    uint64_t number = Get(journal, at + 48, 4) % ((end - from + kWindow - 1) / kWindow);
    Put(journal, at + 48, number | (tail << 32), 8);
    uint64_t start = from + number * kWindow, saved = std::min(kWindow, end - start);
    journal.resize(std::max<size_t>(journal.size(), at + kHeader + saved));
    journal.replace(at + kHeader, saved, mailbox, start, saved);
    break;
  }
  return journal;
}

void SealAt(std::string& journal, uint64_t at, uint64_t body) {
  if (at + kHeader + body <= journal.size())
    Put(journal, at + 56, Sum(Part(journal, at + kHeader, body)), 4);
  Put(journal, at + 60, Sum(Part(journal, at, 60)), 4);
}

std::string Sealed(std::string journal) {
  if (journal.size() < kHeader) return journal;
  SealAt(journal, 0, AppendEnd(journal) - kHeader);
  for (uint64_t at = AppendEnd(journal); at + kHeader <= journal.size();) {
    uint64_t saved = SavedOf(journal, at);
    bool window = Get(journal, at + 16, 4) != 1;
    SealAt(journal, at, saved);
    if (window) break;
    at += kHeader + saved;
  }
  return journal;
}

// ---- a byte source that fails ---------------------------------------------

// The bytes of `bytes`, whose look or read number `nth` (counted in
// `*calls`, shared with the other file's source) fails.
class Failing : public msglift::ByteSource {
 public:
  Failing(const std::string& bytes, int nth, int* calls)
      : bytes_(0, bytes), nth_(nth), calls_(calls) {}
  int Size(uint64_t* size) const override {
    return ++*calls_ == nth_ ? 5 : bytes_.Size(size);
  }
  int Read(uint64_t at, char* into, size_t count) const override {
    return ++*calls_ == nth_ ? 5 : bytes_.Read(at, into, count);
  }

 private:
  msglift::BytesAt bytes_;
  int nth_;
  int* calls_;
};

// The host's file system, whose call number `nth` of those that read,
// measure or change an open file fails, as a failing disk does.
class FailingFiles : public msglift::ForwardingFileSystem {
 public:
  explicit FailingFiles(int nth) : nth_(nth) {}
  int ReadAt(msglift::FileHandle f, uint64_t at, char* into, size_t count) override {
    return Fails() ? 5 : ForwardingFileSystem::ReadAt(f, at, into, count);
  }
  int WriteAt(msglift::FileHandle f, uint64_t at, const char* data, size_t count) override {
    return Fails() ? 5 : ForwardingFileSystem::WriteAt(f, at, data, count);
  }
  int Size(msglift::FileHandle f, uint64_t* size) override {
    return Fails() ? 5 : ForwardingFileSystem::Size(f, size);
  }
  int Truncate(msglift::FileHandle f, uint64_t length) override {
    return Fails() ? 5 : ForwardingFileSystem::Truncate(f, length);
  }
  int Flush(msglift::FileHandle f) override {
    return Fails() ? 5 : ForwardingFileSystem::Flush(f);
  }

 private:
  bool Fails() { return ++calls_ == nth_; }
  int nth_;
  int calls_ = 0;
};

// ---- the reference --------------------------------------------------------

// The ends of an append's pieces up to `upto`, from the format's rule: the
// LF before the message, every multiple of 512 inside the message, the end
// of every write of 32000 bytes inside it, the message's end and the LF's.
std::vector<uint64_t> PieceEnds(uint64_t old, uint64_t message, bool lead,
                                uint64_t upto) {
  if (old > upto) return {};
  std::set<uint64_t> ends;
  const uint64_t start = old + (lead ? 1 : 0), message_end = start + message;
  if (lead && start <= upto) ends.insert(start);
  for (uint64_t at = (start / 512 + 1) * 512; at < message_end && at <= upto;
       at += 512)
    ends.insert(at);
  for (uint64_t at = start + 32000; at < message_end && at <= upto; at += 32000)
    ends.insert(at);
  if (message > 0 && message_end <= upto) ends.insert(message_end);
  if (message_end < upto) ends.insert(message_end + 1);
  return {ends.begin(), ends.end()};
}

bool AllZeros(std::string_view bytes) {
  return bytes.find_first_not_of('\0') == std::string_view::npos;
}

// How far from the old length the mailbox holds the append's pieces, each
// verified or, with `zeros`, zeros; `lost` when any was zeros.
struct Verified {
  uint64_t end = 0;
  bool lost = false;
};

Verified VerifiedPieces(const ParsedJournal& parsed, const std::string& journal,
                        const std::string& mailbox, bool zeros) {
  const AppendSection& append = parsed.append;
  Verified v{append.old_length};
  uint64_t piece = 0;
  for (uint64_t end : PieceEnds(append.old_length, append.message_length, append.lead,
                                mailbox.size())) {
    std::string_view bytes = Part(mailbox, v.end, end - v.end);
    if (Sum(bytes) != Get(journal, kHeader + 4 * piece, 4)) {
      if (!zeros || !AllZeros(bytes)) break;
      v.lost = true;
    }
    v.end = end;
    ++piece;
  }
  return v;
}

// Whether `line` is a header field line: a name of printable bytes but
// the colon, the colon, anything but an LF, and an LF.
bool IsFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos || line.back() != '\n' ||
      line.find('\n') != line.size() - 1)
    return false;
  for (char c : line.substr(0, colon))
    if (c <= ' ' || c >= 127) return false;
  return true;
}

// The start of another program's message at `at`, after at most two LFs;
// where the bytes before `at` end within a message, short of its end
// (`in_message`), also after an LF, header lines closing that message's
// header (no more than the first 1 KiB after the LF) and an empty line,
// the LF and the empty line each there or not. npos for none.
uint64_t MessageAt(const std::string& mailbox, uint64_t at, bool in_message) {
  for (uint64_t lfs = 0; lfs <= 2; ++lfs) {
    if (mailbox.compare(std::min<uint64_t>(at + lfs, mailbox.size()), 5, "From ") == 0)
      return at + lfs;
    if (at + lfs >= mailbox.size() || mailbox[at + lfs] != '\n') break;
  }
  if (!in_message || at >= mailbox.size()) return std::string::npos;
  // What the repair reads: the LF, 1 KiB of lines, the empty line, "From ".
  const std::string_view near = std::string_view(mailbox).substr(at, 1 + 1024 + 1 + 5);
  size_t lines = 0, after = near.starts_with('\n') ? 1 : 0;
  while (after <= 1 + 1024) {
    const size_t end = near.find('\n', after);
    if (end == std::string_view::npos || !IsFieldLine(near.substr(after, end + 1 - after)))
      break;
    after = end + 1;
    ++lines;
  }
  if (after < near.size() && near[after] == '\n') ++after;
  if (lines == 0 || after > 2 + 1024 || !near.substr(after).starts_with("From "))
    return std::string::npos;
  return at + after;
}

// Where a move down to `to` takes a message found at `message`, the bytes
// it leaves out ending at `after`, out of `mailbox`.
uint64_t SourceOf(const std::string& mailbox, uint64_t to, uint64_t after,
                  uint64_t message) {
  return to > 0 && message > after && mailbox[to - 1] != '\n' ? message - 1 : message;
}

// ---- the checks in memory -------------------------------------------------

void CheckParsed(const ParsedJournal& parsed, const std::string& journal) {
  const Fields f = AppendFields(journal);
  fuzz::Check(f.plausible && parsed.body_end == kHeader + 4 * f.count &&
                  parsed.body_end <= journal.size(),
              "a live journal with another count of pieces");
  if (parsed.format == 2)
    fuzz::Check(msglift::EncodeAppendHeader(parsed) == journal.substr(0, kHeader),
                "a live journal's append encodes to other bytes");
  if (f.count > 0) {
    uint32_t sum = 0;
    fuzz::Check(parsed.sums.Get(f.count - 1, &sum) == 0 &&
                    sum == Get(journal, parsed.body_end - 4, 4),
                "a checksum read from elsewhere in the journal");
  }
  if (!parsed.moved) return;
  const MoveSection& m = parsed.move;
  fuzz::Check(m.to >= parsed.append.old_length && m.to < m.from && m.from <= m.at &&
                  m.at + m.length <= m.end && m.saved_at + m.length <= journal.size(),
              "a move that goes nowhere");
  fuzz::Check(Sum(Part(journal, m.saved_at, m.length)) ==
                  Get(journal, m.saved_at - kHeader + 56, 4),
              "a move whose saved bytes do not verify");
}

// The verdict the rules give for an append.
Judgement AppendReference(const ParsedJournal& parsed, const std::string& journal,
                          const std::string& mailbox) {
  const uint64_t size = mailbox.size(), old = parsed.append.old_length;
  if (size < old) return {Verdict::kNotThere};
  const bool sealed =
      Sum(Part(journal, kHeader, parsed.body_end - kHeader)) == Get(journal, 56, 4);
  Verified v = VerifiedPieces(parsed, journal, mailbox, sealed);
  const msglift::Pieces pieces = parsed.append.pieces();
  if (v.end == pieces.complete() && !v.lost) return {Verdict::kWhole};
  if (v.end == old) return {Verdict::kNotThere};
  if (v.end == size) return {Verdict::kCut, old};
  const bool lead_only = v.end <= pieces.message_start();
  uint64_t message =
      MessageAt(mailbox, v.end, !lead_only && v.end < pieces.message_end());
  // One LF at its place proves nothing: where no message follows it, the
  // rules are those of a rewrite.
  if (message == std::string::npos && lead_only) return {Verdict::kNotThere};
  if (message == std::string::npos) return {Verdict::kUncertain};
  uint64_t to = pieces.message_start(), from = SourceOf(mailbox, to, v.end, message);
  if (from == to) return {Verdict::kLeadOnly};
  return {Verdict::kMove, to, from, size};
}

Judgement MoveReference(const ParsedJournal& parsed, const std::string& journal,
                        const std::string& mailbox) {
  const MoveSection& m = parsed.move;
  const uint64_t size = mailbox.size();
  if (size >= m.end && Sum(Part(mailbox, m.new_end(), m.end - m.new_end())) == m.tail_checksum)
    return {Verdict::kRedoMove, m.to, m.from, m.end};
  if (size >= m.dest() + m.length &&
      Part(mailbox, m.dest(), m.length) == Part(journal, m.saved_at, m.length))
    return {Verdict::kMoveDone};
  return {Verdict::kNotThere};
}

// Whether two pieces of the append, one in the message's first 8 KiB and
// the next (or the last alone), verify at one shift within [from, to) of
// the mailbox: what a judgement of a fragment a rewrite moved on rests on.
bool PiecesVerifyWithin(const ParsedJournal& parsed, const std::string& journal,
                        const std::string& mailbox, uint64_t from, uint64_t to) {
  const msglift::Pieces pieces = parsed.append.pieces();
  const int64_t base = static_cast<int64_t>(from) - static_cast<int64_t>(pieces.message_start());
  uint64_t index = pieces.Before(pieces.message_start());
  auto verifies = [&](const msglift::Piece& p, uint64_t i, int64_t d) {
    int64_t at = static_cast<int64_t>(p.start) + d;
    if (at < static_cast<int64_t>(from) || static_cast<int64_t>(p.end) + d > static_cast<int64_t>(to) ||
        kHeader + 4 * i + 4 > journal.size())
      return false;
    return Sum(Part(mailbox, static_cast<uint64_t>(at), p.end - p.start)) ==
           Get(journal, kHeader + 4 * i, 4);
  };
  for (uint64_t at = pieces.message_start();
       at < pieces.message_end() && at < pieces.message_start() + 8192;
       at = pieces.At(at).end, ++index) {
    const msglift::Piece piece = pieces.At(at), next = pieces.At(piece.end);
    for (int64_t d = base - 512; d <= base + 1024; ++d)
      if (verifies(piece, index, d) &&
          (piece.end == pieces.complete() || verifies(next, index + 1, d)))
        return true;
  }
  return false;
}

// A judgement of a fragment that a rewrite moved on, as far as the rules
// can check it without finding it again: it removes nothing before the old
// length nor anything but from an envelope line at a line's start, and
// what it removes holds two pieces that verify.
bool RewriteSound(const ParsedJournal& parsed, const std::string& journal,
                  const std::string& mailbox, const Judgement& j) {
  const uint64_t old = parsed.append.old_length, size = mailbox.size();
  switch (j.verdict) {
    case Verdict::kNotThere:
      return true;
    case Verdict::kCut:
    case Verdict::kMove: {
      const uint64_t to = j.verdict == Verdict::kCut ? size : j.from;
      return j.to >= old && j.to < to && to <= size && mailbox.compare(j.to, 5, "From ") == 0 &&
             (j.to == 0 || mailbox[j.to - 1] == '\n') &&
             PiecesVerifyWithin(parsed, journal, mailbox, j.to, to);
    }
    case Verdict::kWhole:
    case Verdict::kUncertain:
      for (uint64_t at = old; at + 5 <= size; ++at)
        if ((at == 0 || mailbox[at - 1] == '\n') && mailbox.compare(at, 5, "From ") == 0 &&
            PiecesVerifyWithin(parsed, journal, mailbox, at, size))
          return true;
      return false;
    default:
      return false;
  }
}

bool Same(const Judgement& a, const Judgement& b) {
  return a.verdict == b.verdict && a.to == b.to && a.from == b.from && a.end == b.end;
}

// ---- the repair on real files ---------------------------------------------

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr ||
      std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    fuzz::Check(false, "cannot write a file");
  std::fclose(file);
}

std::string ReadFile(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      bytes.append(buffer, n);
    std::fclose(file);
  }
  return bytes;
}

bool Present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int RepairOnFiles() {
  msglift::TargetFile target;
  fuzz::Check(!target.Open(g_box, msglift::Opening::kAppendOrCreate).failed(),
              "cannot open the mailbox");
  return msglift::RepairFromJournal(target, g_journal, g_companion).error();
}

// The mailbox once the move whose furthest window is `m` is finished:
// that window and every one after it written at its place, then the cut,
// or the next program's message moved down in turn, or an empty line
// after it all.
std::string MoveFinished(const MoveSection& m, const std::string& mailbox,
                         const std::string& journal) {
  std::string played = mailbox;
  played.replace(m.dest(), m.length, journal, m.saved_at, m.length);
  const uint64_t rest = m.at + m.length;
  played.replace(m.dest() + m.length, m.end - rest, mailbox, rest, m.end - rest);
  if (mailbox.size() == m.end) return played.substr(0, m.new_end());
  uint64_t message = MessageAt(played, m.end, false);
  if (message == std::string::npos)
    return played + (played.ends_with("\n\n") ? "" : played.ends_with("\n") ? "\n" : "\n\n");
  return played.substr(0, m.new_end()) +
         played.substr(SourceOf(played, m.new_end(), m.end, message));
}

// The mailbox after a settled repair, for each verdict.
std::string RepairedAsJudged(const ParsedJournal& parsed, const Judgement& j,
                             const std::string& mailbox, const std::string& journal) {
  switch (j.verdict) {
    case Verdict::kCut:
      return mailbox.substr(0, j.to);
    case Verdict::kMove:
      return mailbox.substr(0, j.to) + mailbox.substr(j.from);
    case Verdict::kUncertain:
      return mailbox +
             (mailbox.ends_with("\n\n") ? "" : mailbox.ends_with("\n") ? "\n" : "\n\n");
    case Verdict::kRedoMove:
      return MoveFinished(parsed.move, mailbox, journal);
    default:
      return mailbox;
  }
}

// The repair on files, with call `nth` of the file system failing (0:
// none); a repair held by the failure is followed by one that fails
// nothing, and the two must leave what the verdict asks.
void CheckOnFiles(const ParsedJournal& parsed, const Judgement& j,
                  const std::string& journal, const std::string& mailbox, int nth) {
  WriteFile(g_box, mailbox);
  WriteFile(g_journal, journal);
  WriteFile(g_companion, "index");
  FailingFiles failing(nth);
  if (nth > 0) msglift::SetFileSystem(&failing);
  int repair = RepairOnFiles();
  msglift::SetFileSystem(nullptr);
  if (nth > 0 && repair == msglift::kRepairUnsettled) {
    fuzz::Check(Present(g_journal), "a failed call took the journal away");
    repair = RepairOnFiles();
  }
  std::string after = ReadFile(g_box);
  bool journal_stays = Present(g_journal);
  if (parsed.kind != JournalKind::kLive) {
    bool foreign = parsed.kind == JournalKind::kForeign;
    fuzz::Check(repair == (foreign ? msglift::kForeignJournal : 0) &&
                    after == mailbox && journal_stays == foreign,
                "a journal that is not live was acted on");
    return;
  }
  uint64_t old = parsed.append.old_length;
  fuzz::Check(mailbox.size() < old ? after == mailbox
                                   : after.compare(0, old, mailbox, 0, old) == 0,
              "bytes before the old length changed");
  fuzz::Check(repair == 0 && !journal_stays,
              "a live journal that a repair failing nothing did not settle");
  fuzz::Check(nth > 0 || Present(g_companion) == (j.verdict != Verdict::kWhole),
              "the companion goes otherwise than for a whole message");
  fuzz::Check(after == RepairedAsJudged(parsed, j, mailbox, journal),
              "the repair left other bytes than its verdict says");
}

// ---- the folder -----------------------------------------------------------

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

void RemoveFolder() {
  if (!g_root.empty())
    nftw(g_root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp != '\0' ? tmp : "/tmp") +
                     "/msglift-journal-XXXXXX";
  if (!mkdtemp(root.data())) fuzz::Check(false, "cannot make a folder");
  g_root = root;
  std::atexit(RemoveFolder);
  g_box = g_root + "/box";
  g_journal = g_box + ".jnl";
  g_companion = g_box + ".snm";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  uint64_t ours = 0;
  if (flags & kRecord) ours = in.Byte() | (uint64_t{in.Byte()} << 8);
  const int nth = (flags & kFailing) ? in.Byte() : 0;
  uint64_t length = 0;
  for (int i = 0; i < 4; ++i) length |= uint64_t{in.Byte()} << (8 * i);
  std::string journal = in.Bytes(length);
  const std::string mailbox = in.Rest();
  bool recorded = false;
  if (flags & kRecord)
    journal = Recorded(journal, mailbox, ours, (flags & kLead) != 0, &recorded);
  if (flags & kMovesFromMailbox) journal = MovesFromMailbox(journal, mailbox);
  if (flags & kSeal) journal = Sealed(journal);

  const msglift::BytesAt file(0, journal), box(0, mailbox);
  msglift::Expected<ParsedJournal> parsing = msglift::ParseJournal(file);
  fuzz::Check(!parsing.failed(), "bytes in memory that cannot be read");
  const ParsedJournal& parsed = *parsing;
  fuzz::Check(!recorded || parsed.kind == JournalKind::kLive,
              "a journal the tool writes does not parse");
  Judgement j;
  if (parsed.kind == JournalKind::kLive) {
    CheckParsed(parsed, journal);
    msglift::Expected<Judgement> judged = msglift::Judge(parsed, file, box);
    fuzz::Check(!judged.failed(), "a judgement of bytes in memory failed");
    j = *judged;
    Judgement want = parsed.moved ? MoveReference(parsed, journal, mailbox)
                                  : AppendReference(parsed, journal, mailbox);
    // Where none of the run's bytes is at its place, a rewrite may have
    // moved them on.
    const bool rewritten = !parsed.moved && want.verdict == Verdict::kNotThere &&
                           mailbox.size() >= parsed.append.old_length;
    fuzz::Check(rewritten ? RewriteSound(parsed, journal, mailbox, j) : Same(j, want),
                "a judgement otherwise than the rules give");
  }
  // A read that fails tells nothing: an error, or the same judgement.
  if (nth > 0) {
    int calls = 0;
    const Failing failing_file(journal, nth, &calls), failing_box(mailbox, nth, &calls);
    msglift::Expected<ParsedJournal> again = msglift::ParseJournal(failing_file);
    if (!again.failed()) {
      fuzz::Check(again->kind == parsed.kind, "a failed read judged the journal");
      if (parsed.kind == JournalKind::kLive) {
        msglift::Expected<Judgement> judged =
            msglift::Judge(*again, failing_file, failing_box);
        fuzz::Check(judged.failed() || Same(*judged, j), "a failed read judged the mailbox");
      }
    }
  }
  if (flags & kOnFiles) CheckOnFiles(parsed, j, journal, mailbox, nth);
  return 0;
}
