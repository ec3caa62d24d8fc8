// The journal's parser and the repair on arbitrary journals and mailboxes,
// against what a repair may do at all: the bytes before the journal's old
// length never change; the mailbox is cut only where it ends within bytes
// whose pieces verify (or are zeros, as a crash leaves them); every byte
// the judge does not call the run's stays, in order; no length a header
// names costs time (the fuzzer's -timeout catches that).
//
// Input: one byte of flags, with kRecord two bytes (little-endian) of how
// many bytes of the mailbox the run wrote, four bytes of the journal's
// length, the journal, then the mailbox. The flags make the journal one the
// tool could have written, so that the fuzzer meets the judge, not only the
// checksums:
//   kRecord            the append recorded from a message that is the
//                      mailbox's bytes from the old length on, for as many
//                      bytes as said, and 'x' after; the old length and
//                      the message's length are the header's
//   kMovesFromMailbox  each move's saved bytes and tail checksum taken
//                      from the mailbox, as a repair saves them
//   kSeal              every section's checksums made right
//   kOnFiles           the repair run on real files too, through a
//                      TargetFile (slower: it flushes)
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
#include "reference.h"

namespace {

using msglift::AppendSection;
using msglift::JournalKind;
using msglift::Judgement;
using msglift::MoveSection;
using msglift::ParsedJournal;
using msglift::Repair;
using msglift::Verdict;

constexpr uint8_t kRecord = 1, kMovesFromMailbox = 2, kSeal = 4, kOnFiles = 8;
constexpr uint64_t kHeader = 64;
// What a recording reads at most, and the old lengths it takes: a run never
// measures a mailbox near the end of the numbers.
constexpr uint64_t kMostRecorded = 1 << 20;
constexpr uint64_t kMostOld = uint64_t{1} << 62;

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

// Where the append's body ends, as its header's count says, within the
// journal.
uint64_t AppendEnd(const std::string& journal) {
  if (journal.size() < kHeader) return journal.size();
  uint64_t count = Get(journal, 48, 8);
  return count <= (journal.size() - kHeader) / 4 ? kHeader + 4 * count
                                                 : journal.size();
}

// A move's saved bytes as its header names them, at most the journal.
uint64_t SavedOf(const std::string& journal, uint64_t at) {
  uint64_t from = Get(journal, at + 32, 8), end = Get(journal, at + 40, 8);
  return from <= end && end - from <= journal.size() ? end - from
                                                     : journal.size();
}

// ---- journals the tool could have written ---------------------------------

// The message a run wrote: `ours` bytes of the mailbox from `old` on, then
// 'x' (bytes the mailbox does not hold).
class Message : public msglift::ByteSource {
 public:
  Message(const std::string& mailbox, uint64_t old, uint64_t ours,
          uint64_t size)
      : mailbox_(mailbox), old_(old), ours_(ours), size_(size) {}
  uint64_t size() const override { return size_; }
  bool Read(uint64_t at, char* into, size_t count) const override {
    for (size_t i = 0; i < count; ++i) {
      uint64_t in_mailbox = old_ + at + i;
      into[i] = at + i < ours_ && in_mailbox < mailbox_.size()
                    ? mailbox_[in_mailbox]
                    : 'x';
    }
    return at + count <= size_;
  }

 private:
  const std::string& mailbox_;
  uint64_t old_, ours_, size_;
};

std::string Recorded(std::string journal, const std::string& mailbox,
                     uint64_t ours, bool* recorded) {
  uint64_t rest = AppendEnd(journal);
  journal.resize(std::max<size_t>(journal.size(), kHeader), '\0');
  uint64_t index = Get(journal, 24, 8), old = Get(journal, 32, 8),
           message = Get(journal, 40, 8);
  if (old > kMostOld || message > kMostRecorded) return journal;
  AppendSection append;
  *recorded = msglift::RecordAppend(
      index, old, message, Message(mailbox, old, ours, message), &append);
  return msglift::EncodeAppend(append) + journal.substr(rest);
}

std::string MovesFromMailbox(std::string journal, const std::string& mailbox) {
  for (uint64_t at = AppendEnd(journal); at + kHeader <= journal.size();) {
    uint64_t to = Get(journal, at + 24, 8), from = Get(journal, at + 32, 8),
             end = Get(journal, at + 40, 8);
    if (to >= from || from > end || end > mailbox.size()) break;
    uint64_t saved = end - from, new_end = to + saved;
    Put(journal, at + 48,
        Sum(std::string_view(mailbox).substr(new_end, end - new_end)), 8);
    journal.resize(std::max<size_t>(journal.size(), at + kHeader + saved));
    journal.replace(at + kHeader, saved, mailbox, from, saved);
    at += kHeader + saved;
  }
  return journal;
}

void SealAt(std::string& journal, uint64_t at, uint64_t body) {
  if (at + kHeader + body <= journal.size())
    Put(journal, at + 56,
        Sum(std::string_view(journal).substr(at + kHeader, body)), 4);
  Put(journal, at + 60, Sum(std::string_view(journal).substr(at, 60)), 4);
}

std::string Sealed(std::string journal) {
  if (journal.size() < kHeader) return journal;
  SealAt(journal, 0, AppendEnd(journal) - kHeader);
  for (uint64_t at = AppendEnd(journal); at + kHeader <= journal.size();) {
    uint64_t saved = SavedOf(journal, at);
    SealAt(journal, at, saved);
    at += kHeader + saved;
  }
  return journal;
}

// ---- the reference --------------------------------------------------------

// The ends of an append's pieces up to `upto`, from the format's rule:
// every multiple of 512 inside the message, the end of every write of
// 32000 bytes inside it, the message's end and the LF's.
std::vector<uint64_t> PieceEnds(uint64_t old, uint64_t message, uint64_t upto) {
  if (old > upto) return {};
  const uint64_t message_end = old + message;
  std::set<uint64_t> ends;
  for (uint64_t at = (old / 512 + 1) * 512; at < message_end && at <= upto;
       at += 512)
    ends.insert(at);
  for (uint64_t at = old + 32000; at < message_end && at <= upto; at += 32000)
    ends.insert(at);
  if (message > 0 && message_end <= upto) ends.insert(message_end);
  if (message_end < upto) ends.insert(message_end + 1);
  return {ends.begin(), ends.end()};
}

bool AllZeros(std::string_view bytes) {
  return bytes.find_first_not_of('\0') == std::string_view::npos;
}

// How far from the old length the mailbox holds the append's pieces, each
// verified or zeros; `lost` when any was zeros.
struct Verified {
  uint64_t end = 0;
  bool lost = false;
};

Verified VerifiedPieces(const AppendSection& append,
                        const std::string& mailbox) {
  Verified v{append.old_length};
  size_t piece = 0;
  for (uint64_t end :
       PieceEnds(append.old_length, append.message_length, mailbox.size())) {
    std::string_view bytes =
        std::string_view(mailbox).substr(v.end, end - v.end);
    if (piece >= append.checksums.size()) break;
    if (Sum(bytes) != append.checksums[piece]) {
      if (!AllZeros(bytes)) break;
      v.lost = true;
    }
    v.end = end;
    ++piece;
  }
  return v;
}

bool StartsAMessage(const std::string& mailbox, uint64_t at) {
  return mailbox.compare(at, 5, "From ") == 0;
}

// ---- the checks in memory -------------------------------------------------

void CheckParsed(const ParsedJournal& parsed, const std::string& journal) {
  uint64_t body = kHeader + 4 * parsed.append.checksums.size();
  fuzz::Check(
      parsed.append.checksums.size() == msglift::Pieces(parsed.append.old_length,
                                                   parsed.append.message_length)
                                       .Count(),
      "a live journal with another count of pieces");
  fuzz::Check(msglift::EncodeAppend(parsed.append) == journal.substr(0, body),
              "a live journal's append encodes to other bytes");
  uint64_t at = body;
  for (const MoveSection& move : parsed.moves) {
    std::string header = msglift::EncodeMoveHeader(move),
                found = journal.substr(at, kHeader);
    // The tail checksum is 32 bits in a field of 64, which the header's
    // own checksum covers too.
    fuzz::Check(header.substr(0, 52) == found.substr(0, 52) &&
                    header.substr(56, 4) == found.substr(56, 4),
                "a move encodes to other bytes");
    fuzz::Check(move.to < move.from && move.from <= move.end,
                "a move that goes nowhere");
    fuzz::Check(Sum(std::string_view(journal).substr(
                    move.saved_at, move.saved())) == move.saved_checksum,
                "a move whose saved bytes do not verify");
    at = move.saved_at + move.saved();
  }
}

void CheckAppendVerdict(const AppendSection& append, const std::string& mailbox,
                        const Judgement& j) {
  const uint64_t size = mailbox.size(), old = append.old_length;
  const uint64_t complete = old + append.message_length + 1;
  Verified v = size < old ? Verified{old} : VerifiedPieces(append, mailbox);
  bool whole = v.end == complete && !v.lost;
  fuzz::Check(!whole || j.verdict == Verdict::kWhole,
              "a whole message is not kept");
  fuzz::Check(
      whole || v.end != size || size <= old || j.verdict == Verdict::kCut,
      "a fragment that verifies to the mailbox's end is not cut");
  switch (j.verdict) {
    case Verdict::kWhole:
      return fuzz::Check(whole, "kept as whole what is not");
    case Verdict::kCut:
      return fuzz::Check(j.to == old && v.end == size && size > old,
                         "cut bytes that are not the run's");
    case Verdict::kMove:
      return fuzz::Check(j.to == old && j.from == v.end && j.end == size &&
                             v.end > old && v.end < size &&
                             StartsAMessage(mailbox, v.end),
                         "moved what does not follow a fragment");
    case Verdict::kNotOurs:
      return fuzz::Check(size < old || v.end == old,
                         "bytes that verify called another's");
    case Verdict::kUncertain:
      return fuzz::Check(
          v.end > old && v.end < size && !StartsAMessage(mailbox, v.end),
          "uncertain where the fragment's end is plain");
    default:
      return fuzz::Check(false, "a move's verdict without a move");
  }
}

void CheckMoveVerdict(const MoveSection& move, const std::string& mailbox,
                      const Judgement& j) {
  const uint64_t size = mailbox.size(), new_end = move.to + move.saved();
  std::string_view bytes(mailbox);
  bool under_way =
      size >= move.end &&
      Sum(bytes.substr(new_end, move.end - new_end)) == move.tail_checksum;
  bool through = size >= new_end &&
                 Sum(bytes.substr(move.to, move.saved())) == move.saved_checksum;
  Verdict want = under_way ? Verdict::kRedoMove
                 : through ? Verdict::kMoveDone
                           : Verdict::kNotOurs;
  fuzz::Check(j.verdict == want, "a move judged otherwise than its bytes say");
  fuzz::Check(!under_way ||
                  (j.to == move.to && j.from == move.from && j.end == move.end),
              "a move to finish at another place");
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

Repair RepairOnFiles(const std::string& journal, const std::string& mailbox) {
  WriteFile(g_box, mailbox);
  WriteFile(g_journal, journal);
  WriteFile(g_companion, "index");
  msglift::TargetFile target;
  fuzz::Check(!target.Open(g_box, msglift::Opening::kAppendOrCreate).failed(),
              "cannot open the mailbox");
  return msglift::RepairFromJournal(target, g_journal, g_companion);
}

// What a finished move leaves: the bytes before it, the saved ones, and
// whatever came after its end, at most ended by an empty line.
bool MoveFinished(const MoveSection& move, const std::string& mailbox,
                  const std::string& after, const std::string& journal) {
  std::string front =
      mailbox.substr(0, move.to) + journal.substr(move.saved_at, move.saved());
  std::string later = mailbox.size() > move.end ? mailbox.substr(move.end) : "";
  if (after.compare(0, front.size(), front) != 0) return false;
  std::string_view rest = std::string_view(after).substr(front.size());
  for (int added = 0; !rest.ends_with(later); ++added) {
    if (added == 2 || !rest.ends_with("\n")) return false;
    rest.remove_suffix(1);
  }
  return true;
}

// Only LFs added, and no more than end the mailbox with an empty line.
bool EndedByAnEmptyLine(const std::string& mailbox, const std::string& after) {
  if (after.compare(0, mailbox.size(), mailbox) != 0) return false;
  std::string_view added = std::string_view(after).substr(mailbox.size());
  return added.size() <= 2 &&
         added.find_first_not_of('\n') == std::string_view::npos &&
         after.ends_with("\n\n");
}

// The mailbox after a settled repair, for each verdict.
bool RepairedAsJudged(const ParsedJournal& parsed, const Judgement& j,
                      const std::string& mailbox, const std::string& after,
                      const std::string& journal) {
  switch (j.verdict) {
    case Verdict::kCut:
      return after == mailbox.substr(0, j.to);
    case Verdict::kMove:
      return after == mailbox.substr(0, j.to) + mailbox.substr(j.from);
    case Verdict::kUncertain:
      return EndedByAnEmptyLine(mailbox, after);
    case Verdict::kRedoMove:
      return MoveFinished(parsed.moves.back(), mailbox, after, journal);
    default:
      return after == mailbox;
  }
}

void CheckOnFiles(const ParsedJournal& parsed, const Judgement& j,
                  const std::string& journal, const std::string& mailbox) {
  Repair repair = RepairOnFiles(journal, mailbox);
  std::string after = ReadFile(g_box);
  bool journal_stays = Present(g_journal),
       companion_stays = Present(g_companion);
  if (parsed.kind != JournalKind::kLive) {
    bool foreign = parsed.kind == JournalKind::kForeign;
    fuzz::Check(repair == (foreign ? Repair::kRefused : Repair::kDone) &&
                    after == mailbox && journal_stays == foreign &&
                    companion_stays,
                "a journal that is not live was acted on");
    return;
  }
  uint64_t old = parsed.append.old_length;
  fuzz::Check(mailbox.size() < old
                  ? after == mailbox
                  : after.compare(0, old, mailbox, 0, old) == 0,
              "bytes before the old length changed");
  fuzz::Check(repair != Repair::kRefused, "a live journal refused");
  if (repair == Repair::kHeld)
    return fuzz::Check(journal_stays, "a held repair lost its journal");
  fuzz::Check(!journal_stays, "a settled repair kept its journal");
  fuzz::Check(companion_stays == (j.verdict != Verdict::kWhole),
              "the companion goes otherwise than for a whole message");
  fuzz::Check(RepairedAsJudged(parsed, j, mailbox, after, journal),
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
  uint64_t length = 0;
  for (int i = 0; i < 4; ++i) length |= uint64_t{in.Byte()} << (8 * i);
  std::string journal = in.Bytes(length);
  const std::string mailbox = in.Rest();
  bool recorded = false;
  if (flags & kRecord) journal = Recorded(journal, mailbox, ours, &recorded);
  if (flags & kMovesFromMailbox) journal = MovesFromMailbox(journal, mailbox);
  if (flags & kSeal) journal = Sealed(journal);

  const ParsedJournal parsed =
      msglift::ParseJournal(msglift::BytesAt(0, journal));
  fuzz::Check(!recorded || parsed.kind == JournalKind::kLive,
              "a journal the tool writes does not parse");
  Judgement j;
  if (parsed.kind == JournalKind::kLive) {
    CheckParsed(parsed, journal);
    j = msglift::Judge(parsed, msglift::BytesAt(0, mailbox));
    if (parsed.moves.empty())
      CheckAppendVerdict(parsed.append, mailbox, j);
    else
      CheckMoveVerdict(parsed.moves.back(), mailbox, j);
  }
  if (flags & kOnFiles) CheckOnFiles(parsed, j, journal, mailbox);
  return 0;
}
