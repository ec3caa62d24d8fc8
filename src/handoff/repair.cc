#include "handoff/repair.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "handoff/journal_places.h"
#include "platform/file_system.h"

namespace msglift {

namespace {

using Judged = Expected<Judgement>;

// How many bytes the header lines that another program wrote to close a
// fragment's header may take (Dovecot's X-UID and its padding, its
// status lines), at most.
constexpr size_t kMostClosingLines = 1024;

// The length of the header field line ("Name: value" and its LF) that
// `view` begins with; 0 for anything else.
size_t FieldLine(std::string_view view) {
  size_t name = 0;
  while (name < view.size() && view[name] > ' ' && view[name] < 127 && view[name] != ':')
    ++name;
  if (name == 0 || name == view.size() || view[name] != ':') return 0;
  const size_t end = view.find('\n', name);
  return end == std::string_view::npos ? 0 : end + 1;
}

// Where another program's message begins after bytes that end at `at` in
// a mailbox of `length` bytes: right there, or after the LF or the empty
// line that the program wrote to end the line those bytes left open
// (Dovecot's LDA does), or, where those bytes end within a message, short
// of its end (`in_message`: a fragment, whose header may be open), after
// the LF, the header lines and the empty line (if any) that the program
// wrote to close that header (Dovecot's LDA gives the message its X-UID
// so), which go with the bytes: no envelope line comes between. After a
// message whole but for the LF after it, such lines may be a rewrite's,
// added to the message's header, and tell nothing. `*found` is false for
// bytes that start no message.
int MessageAfter(const ByteSource& mailbox, uint64_t length, uint64_t at,
                 bool in_message, bool* found, uint64_t* start) {
  constexpr std::string_view kFrom = "From ";
  char bytes[1 + kMostClosingLines + 1 + kFrom.size()] = {};
  auto have = static_cast<size_t>(std::min<uint64_t>(length - at, sizeof bytes));
  if (int error = mailbox.Read(at, bytes, have); error != 0) return error;
  const std::string_view view(bytes, have);
  *found = false;
  for (size_t lfs = 0; lfs <= 2 && !*found; ++lfs) {
    *found = view.substr(lfs).starts_with(kFrom);
    *start = at + lfs;
    if (lfs >= view.size() || view[lfs] != '\n') break;
  }
  if (*found || !in_message) return 0;
  size_t closed = view.starts_with('\n') ? 1 : 0, lines = 0;
  for (size_t line; closed <= 1 + kMostClosingLines &&
                    (line = FieldLine(view.substr(closed))) != 0;
       ++lines)
    closed += line;
  if (closed < view.size() && view[closed] == '\n') ++closed;
  *found = lines > 0 && closed <= 2 + kMostClosingLines &&
           view.substr(closed).starts_with(kFrom);
  *start = at + closed;
  return 0;
}

// Where a move down to `to` takes the message at `message` from, when the
// bytes it leaves out end at `after`: the LFs between, which ended a line
// that the move takes away, go with it; one stays where nothing before
// `to` ends a line (a mailbox the first format appended to without an LF
// before the message).
int MoveSource(const ByteSource& mailbox, uint64_t to, uint64_t after,
               uint64_t message, uint64_t* from) {
  *from = message;
  if (to == 0 || message == after) return 0;
  char before = '\n';
  if (int error = mailbox.Read(to - 1, &before, 1); error != 0) return error;
  if (before != '\n') *from = message - 1;
  return 0;
}

// A scan with pieces of zeros let pass, as far as the checksums it passed
// them by are those the journal was sealed with: only then is it certain
// that the append began, which a power cut can leave as zeros.
Scan ScanAppend(const ParsedJournal& journal, const ByteSource& file,
                const ByteSource& mailbox, uint64_t length) {
  const Pieces pieces = journal.append.pieces();
  const uint64_t old = journal.append.old_length;
  Scan scan = ScanPieces(pieces, journal.sums, mailbox, old, 0, length, true);
  if (scan.error != 0 || !scan.lost) return scan;
  bool sealed = false;
  if (int error = AppendSealed(journal, file, &sealed); error != 0) {
    scan.error = error;
    return scan;
  }
  return sealed ? scan : ScanPieces(pieces, journal.sums, mailbox, old, 0, length, false);
}

// `source` with its bytes `shift` further on: where a rewrite moved them.
class Shifted : public ByteSource {
 public:
  Shifted(const ByteSource& source, uint64_t length, int64_t shift)
      : source_(source), length_(length), shift_(shift) {}
  int Size(uint64_t* size) const override {
    *size = static_cast<uint64_t>(static_cast<int64_t>(length_) - shift_);
    return 0;
  }
  int Read(uint64_t at, char* into, size_t count) const override {
    return source_.Read(static_cast<uint64_t>(static_cast<int64_t>(at) + shift_), into, count);
  }

 private:
  const ByteSource& source_;
  uint64_t length_;
  int64_t shift_;
};

// Where a program that rewrote the mailbox after the kill (a reader that
// added its status lines, a delivery agent its own headers) may have put
// the fragment: after one of the last envelope lines, its pieces a little
// further on than the line, by what was added to the message's head (or
// taken from it).
constexpr int kEnvelopesLookedAt = 8;
constexpr int64_t kMostTakenFromTheHead = 512;
constexpr int64_t kMostAddedToTheHead = 1024;
constexpr uint64_t kHeadLookedInto = 8192;

// The starts of the last envelope lines at or after `from`, last first.
int LastEnvelopes(const ByteSource& mailbox, uint64_t length, uint64_t from,
                  std::vector<uint64_t>* starts) {
  constexpr std::string_view kFrom = "From ";
  constexpr uint64_t kChunk = 32768;
  char bytes[kChunk + 1 + 5];
  for (uint64_t end = length; end > from && starts->size() < kEnvelopesLookedAt;) {
    const uint64_t begin = end - std::min(end - from, kChunk);
    // A byte before the chunk and an envelope's start after it: no line is
    // missed where two chunks meet.
    const uint64_t first = begin > 0 ? begin - 1 : 0;
    const uint64_t last = std::min(length, end + kFrom.size());
    if (int error = mailbox.Read(first, bytes, static_cast<size_t>(last - first)); error != 0)
      return error;
    const std::string_view view(bytes, static_cast<size_t>(last - first));
    for (uint64_t at = end; at-- > begin && starts->size() < kEnvelopesLookedAt;) {
      const auto in = static_cast<size_t>(at - first);
      if ((at == 0 || view[in - 1] == '\n') && view.substr(in).starts_with(kFrom))
        starts->push_back(at);
    }
    end = begin;
  }
  return 0;
}

// The fragment behind the envelope line at `start`, found where its pieces,
// from one in the message's head on, verify at one shift: two of them at
// least, or the message's last. Of the shifts at which they do (a message
// that repeats itself verifies at many), the one whose pieces reach
// furthest into the mailbox is the fragment's: at any other its pieces
// meet its end, or what followed it, sooner.
struct Found {
  bool found = false;
  int64_t shift = 0;
  uint64_t first = 0;  // where the first piece that verifies lies, in the mailbox
  uint64_t end = 0;    // where the pieces that verify end, as the journal counts
};

int FindBehind(const ParsedJournal& journal, const ByteSource& mailbox, uint64_t length,
               uint64_t start, Found* found) {
  const Pieces pieces = journal.append.pieces();
  const auto base = static_cast<int64_t>(start - pieces.message_start());
  // Every place a piece of the head may lie, read once: each shift is
  // tried on these bytes, and only one that matches is scanned on.
  char head[kHeadLookedInto + kMostAddedToTheHead + kPieceAlign];
  const auto held = static_cast<size_t>(std::min<uint64_t>(length - start, sizeof head));
  if (int error = mailbox.Read(start, head, held); error != 0) return error;
  uint64_t index = pieces.Before(pieces.message_start());
  for (uint64_t at = pieces.message_start();
       at < pieces.message_end() && at < pieces.message_start() + kHeadLookedInto;
       at = pieces.At(at).end, ++index) {
    const Piece piece = pieces.At(at);
    const auto count = static_cast<size_t>(piece.end - piece.start);
    uint32_t want = 0;
    if (int error = journal.sums.Get(index, &want); error != 0) return error;
    for (int64_t d = base - kMostTakenFromTheHead; d <= base + kMostAddedToTheHead; ++d) {
      const int64_t place = static_cast<int64_t>(piece.start) + d;
      const int64_t in = place - static_cast<int64_t>(start);
      if (in < 0 || static_cast<uint64_t>(in) + count > held ||
          Checksum(std::string_view(head + in, count)) != want)
        continue;
      const Shifted shifted(mailbox, length, d);
      const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(length) - d);
      Scan scan = ScanPieces(pieces, journal.sums, shifted, piece.start, index, limit, false);
      if (scan.error != 0) return scan.error;
      if (scan.end == piece.start) continue;
      const bool two = scan.end == pieces.complete() || pieces.At(piece.end).end <= scan.end;
      const int64_t reach = static_cast<int64_t>(scan.end) + d;
      if (two && (!found->found || reach > static_cast<int64_t>(found->end) + found->shift))
        *found = Found{true, d, static_cast<uint64_t>(place), scan.end};
    }
    if (found->found) return 0;
  }
  return 0;
}

// Whether the `count` bytes at `at`, the mailbox's last, are what a
// rewrite leaves of a fragment's last piece: less than a piece, no
// envelope line among them (not even one that another program put right
// after the fragment, within its line), ended by an LF (mutt takes the last byte of a
// message for the LF before the next and writes one of its own).
int RestOfALastPiece(const ByteSource& mailbox, uint64_t at, uint64_t count,
                     bool* rest) {
  char bytes[kPieceAlign + 2];
  *rest = false;
  if (count > sizeof bytes) return 0;
  if (int error = mailbox.Read(at, bytes, static_cast<size_t>(count)); error != 0)
    return error;
  const std::string_view view(bytes, static_cast<size_t>(count));
  *rest = view.empty() ||
          (view.back() == '\n' && view.find("From ") == std::string_view::npos);
  return 0;
}

// The fragment where a rewrite moved it, or kNotThere: a message whole
// there stays; a fragment there goes with the envelope line and head
// before it, which hold no other envelope line, and with what the rewrite
// left of its last piece up to the mailbox's end, or with the LFs that
// ended its line before another program's message, as at its own place.
Judged JudgeRewritten(const ParsedJournal& journal, const ByteSource& mailbox,
                      uint64_t length) {
  std::vector<uint64_t> starts;
  if (int error = LastEnvelopes(mailbox, length, journal.append.old_length, &starts);
      error != 0)
    return Judged(Error(error));
  for (uint64_t start : starts) {
    Found f;
    if (int error = FindBehind(journal, mailbox, length, start, &f); error != 0)
      return Judged(Error(error));
    // Another envelope line between this one and the pieces found is
    // another message's: nothing of this one's is known there.
    if (!f.found || std::any_of(starts.begin(), starts.end(), [&](uint64_t other) {
          return other > start && other < f.first;
        }))
      continue;
    if (f.end == journal.append.pieces().complete()) return Judgement{Verdict::kWhole};
    const uint64_t end = static_cast<uint64_t>(static_cast<int64_t>(f.end) + f.shift);
    bool rest = false;
    if (int error = RestOfALastPiece(mailbox, end, length - end, &rest); error != 0)
      return Judged(Error(error));
    if (rest) return Judgement{Verdict::kCut, start};
    bool message_found = false;
    uint64_t message = 0, from = 0;
    const bool in_message = f.end < journal.append.pieces().message_end();
    if (int error = MessageAfter(mailbox, length, end, in_message, &message_found, &message);
        error != 0)
      return Judged(Error(error));
    if (!message_found || (length - message) / kMoveWindow > 0xFFFFFFFF)
      return Judgement{Verdict::kUncertain};
    if (int error = MoveSource(mailbox, start, end, message, &from); error != 0)
      return Judged(Error(error));
    return Judgement{Verdict::kMove, start, from, length};
  }
  return Judgement{Verdict::kNotThere};
}

// The pieces are scanned while each is there and matches, or is zeros
// where a crash lost what was written: what lies before the first that
// does not is the fragment, whatever follows is not the run's. Where none
// is at its place, the fragment is looked for where a rewrite moved it.
Judged JudgeAppend(const ParsedJournal& journal, const ByteSource& file,
                   const ByteSource& mailbox) {
  const Pieces pieces = journal.append.pieces();
  const uint64_t old = journal.append.old_length;
  uint64_t length = 0;
  if (int error = mailbox.Size(&length); error != 0) return Judged(Error(error));
  if (length < old) return Judgement{Verdict::kNotThere};
  Scan scan = ScanAppend(journal, file, mailbox, length);
  if (scan.error != 0) return Judged(Error(scan.error));
  if (scan.end == pieces.complete() && !scan.lost) return Judgement{Verdict::kWhole};
  if (scan.end == old) return JudgeRewritten(journal, mailbox, length);
  if (scan.end == length) return Judgement{Verdict::kCut, old};
  bool found = false;
  uint64_t message = 0, from = 0;
  const bool lead_only = scan.end <= pieces.message_start();
  const bool in_message = !lead_only && scan.end < pieces.message_end();
  if (int error = MessageAfter(mailbox, length, scan.end, in_message, &found, &message);
      error != 0)
    return Judged(Error(error));
  // The LF before the message alone, and no message after it: one LF
  // tells nothing of the run's bytes, which a rewrite (of the mail before
  // them too: Dovecot's first delivery gives the first message its
  // headers) may have moved on.
  if (!found && lead_only) return JudgeRewritten(journal, mailbox, length);
  // Bytes that start no message: another's, or the end of a write that a
  // limit stopped at any byte (a kill or a crash stops none but at a
  // piece's end). Nothing tells which. So too for a move longer than the
  // journal can count its windows.
  if (!found || (length - message) / kMoveWindow > 0xFFFFFFFF)
    return Judgement{Verdict::kUncertain};
  // The LF before the message stays: it ends the line of the mail before.
  const uint64_t to = pieces.message_start();
  if (int error = MoveSource(mailbox, to, scan.end, message, &from); error != 0)
    return Judged(Error(error));
  if (from == to) return Judgement{Verdict::kLeadOnly};
  return Judgement{Verdict::kMove, to, from, length};
}

// A move is under way while the bytes past its new end are still those
// it found there; it is through once its furthest window's bytes are at
// their place, and the bytes past its new end are others.
Judged JudgeMove(const ParsedJournal& journal, const ByteSource& file,
                 const ByteSource& mailbox) {
  const MoveSection& move = journal.move;
  uint64_t length = 0;
  if (int error = mailbox.Size(&length); error != 0) return Judged(Error(error));
  if (length >= move.end) {
    uint32_t tail = 0;
    if (int error = ChecksumOf(mailbox, move.new_end(), move.end - move.new_end(), &tail);
        error != 0)
      return Judged(Error(error));
    if (tail == move.tail_checksum)
      return Judgement{Verdict::kRedoMove, move.to, move.from, move.end};
  }
  bool same = false;
  if (length >= move.dest() + move.length) {
    if (int error = SameBytes(mailbox, move.dest(), file, move.saved_at, move.length, &same);
        error != 0)
      return Judged(Error(error));
  }
  return Judgement{same ? Verdict::kMoveDone : Verdict::kNotThere};
}

// Copies `count` bytes from `from` in `source` to `to` through `write`, a
// chunk at a time, front to back: a move down never overwrites what it has
// yet to read.
template <typename Write>
int CopyBytes(const ByteSource& source, uint64_t from, uint64_t count,
              uint64_t to, Write write) {
  char chunk[kAppendWrite];
  for (uint64_t done = 0; done < count;) {
    auto part = static_cast<size_t>(std::min<uint64_t>(count - done, sizeof chunk));
    int error = source.Read(from + done, chunk, part);
    if (error == 0) error = write(to + done, std::string_view(chunk, part));
    if (error != 0) return error;
    done += part;
  }
  return 0;
}

// Ends the mailbox with an empty line, so that the next message starts a
// line of its own after whatever stays before it; only bytes are added.
int EndWithAnEmptyLine(TargetFile& mailbox) {
  const FileBytes bytes = mailbox.bytes();
  uint64_t length = 0;
  if (int error = bytes.Size(&length); error != 0) return error;
  char last[2] = {};
  auto have = static_cast<size_t>(std::min<uint64_t>(length, 2));
  if (int error = bytes.Read(length - have, last + 2 - have, have); error != 0)
    return error;
  std::string_view ending =
      last[1] != '\n' ? "\n\n" : last[0] != '\n' ? "\n" : "";
  if (int error = mailbox.WriteAt(length, ending).error(); error != 0) return error;
  return mailbox.CutTo(length + ending.size()).error();
}

struct Journal {
  FileHandle handle;
  const FileBytes& bytes;
  const ParsedJournal& parsed;
};

// A move down, a window at a time: each saved in the journal and flushed,
// then written at its new place and flushed, before the next; the windows
// take turns in the journal's two places, so the journal holds the last
// one whole whatever a crash cuts short. Then the cut, flushed: a cut that
// reached the disk before the bytes moved could leave the mailbox
// shortened with neither the fragment nor their bytes at their place.
class Mover {
 public:
  Mover(TargetFile& mailbox, const Journal& journal)
      : mailbox_(mailbox), journal_(journal) {
    const ParsedJournal& parsed = journal.parsed;
    if (parsed.moved && parsed.move.place >= 0) next_place_ = 1 - parsed.move.place;
  }

  // Takes [from, end), the mailbox's end, down to `to`.
  int MoveDown(uint64_t to, uint64_t from, uint64_t end) {
    MoveSection move{to, from, end};
    if (int error = ChecksumOf(mailbox_.bytes(), move.new_end(), end - move.new_end(),
                               &move.tail_checksum);
        error != 0)
      return error;
    if (int error = Windows(move, from); error != 0) return error;
    return mailbox_.CutTo(move.new_end()).error();
  }

  // Finishes the move under way whose furthest window is `move`; bytes
  // another program put after its end since (it was ended before its cut)
  // follow the junk there and are moved down in turn.
  int Finish(const MoveSection& move) {
    uint64_t length = 0;
    if (int error = mailbox_.bytes().Size(&length); error != 0) return error;
    if (int error = PlayBack(move); error != 0) return error;
    if (int error = Windows(move, move.at + move.length); error != 0) return error;
    if (length == move.end) return mailbox_.CutTo(move.new_end()).error();
    bool found = false;
    uint64_t message = 0, from = 0;
    if (int error = MessageAfter(mailbox_.bytes(), length, move.end, false, &found, &message);
        error != 0)
      return error;
    if (!found) return EndWithAnEmptyLine(mailbox_);
    if (int error = MoveSource(mailbox_.bytes(), move.new_end(), move.end, message, &from);
        error != 0)
      return error;
    return MoveDown(move.new_end(), from, length);
  }

 private:
  // The windows of `move` from the one at `at` on.
  int Windows(MoveSection move, uint64_t at) {
    for (; at < move.end; at += kMoveWindow) {
      move.at = at;
      move.length = std::min(kMoveWindow, move.end - at);
      if (int error = Save(move); error != 0) return error;
      if (int error = PlayBack(move); error != 0) return error;
    }
    return 0;
  }

  // The window's bytes, then its header, in the place the last window is
  // not in, flushed. A journal of the first format is first given this
  // build's header, so that an older build refuses it.
  int Save(MoveSection& move) {
    const ParsedJournal& parsed = journal_.parsed;
    const FileHandle journal = journal_.handle;
    if (parsed.format != 2 && !upgraded_) {
      Text header = EncodeAppendHeader(parsed);
      int error = Files().WriteAt(journal, 0, header.data(), header.size());
      if (error == 0) error = Files().Flush(journal);
      if (error != 0) return error;
      upgraded_ = true;
    }
    move.place = next_place_;
    const uint64_t place = parsed.Place(move.place);
    move.saved_at = place + kJournalHeader;
    uint64_t before = 0;
    if (int error = Files().Size(journal, &before); error != 0) return error;
    uint32_t sum = 0;
    int error = ChecksumOf(mailbox_.bytes(), move.at, move.length, &sum);
    if (error == 0)
      error = CopyBytes(mailbox_.bytes(), move.at, move.length, move.saved_at,
                        [&](uint64_t at, std::string_view bytes) {
                          return Files().WriteAt(journal, at, bytes.data(), bytes.size());
                        });
    Text header = EncodeMoveHeader(move, sum);
    if (error == 0) error = Files().WriteAt(journal, place, header.data(), header.size());
    if (error == 0) error = Files().Flush(journal);
    if (error != 0) {
      GiveBack(before);
      return error;
    }
    next_place_ = 1 - move.place;
    return 0;
  }

  // A save that failed gives back at once the room it took (a full disk
  // wants it for the next delivery); what lay before it stays.
  void GiveBack(uint64_t before) const {
    uint64_t now = 0;
    if (Files().Size(journal_.handle, &now) == 0 && now > before)
      (void)Files().Truncate(journal_.handle, before);  // the next try's again
  }

  // Writes the window saved in the journal at its place in the mailbox,
  // and puts it on the disk before the next is saved over the place of the
  // one before.
  int PlayBack(const MoveSection& move) {
    int error = CopyBytes(journal_.bytes, move.saved_at, move.length, move.dest(),
                          [&](uint64_t at, std::string_view bytes) {
                            return mailbox_.WriteAt(at, bytes).error();
                          });
    FailureSlot flushed;
    if (error == 0) mailbox_.Flush(flushed);
    return error != 0 ? error : flushed.error();
  }

  TargetFile& mailbox_;
  const Journal& journal_;
  int next_place_ = 0;
  bool upgraded_ = false;
};

// Whether the judgement found the run's bytes in the mailbox: what proves
// a journal the mailbox's where its name no longer does.
bool FoundTheFragment(Verdict verdict) {
  return verdict == Verdict::kWhole || verdict == Verdict::kCut ||
         verdict == Verdict::kMove || verdict == Verdict::kUncertain;
}

// Does what the judgement asks; an error, and the journal stays, when a
// call failed. `*left` where the journal is not the mailbox's to act on by
// `proof`: nothing is done, and the journal stays.
int Settle(TargetFile& mailbox, const Journal& journal, const Text& companion,
           Proof proof, bool* left) {
  Judged judged = Judge(journal.parsed, journal.bytes, mailbox.bytes());
  if (judged.failed()) return judged.error();
  const Judgement& j = *judged;
  *left = proof == Proof::kByFragment && !FoundTheFragment(j.verdict);
  if (*left) return 0;
  Mover mover(mailbox, journal);
  switch (j.verdict) {
    case Verdict::kWhole:
      // The index goes, and its folder is flushed, before the journal.
      DeleteCompanion(companion.c_str());
      return 0;
    case Verdict::kCut:
      return mailbox.CutTo(j.to).error();
    case Verdict::kMove:
      return mover.MoveDown(j.to, j.from, j.end);
    case Verdict::kRedoMove:
      return mover.Finish(journal.parsed.move);
    case Verdict::kUncertain:
      return EndWithAnEmptyLine(mailbox);
    case Verdict::kNotThere:
    case Verdict::kLeadOnly:
    case Verdict::kMoveDone:
      return 0;
  }
  return 0;
}

}  // namespace

Judged Judge(const ParsedJournal& journal, const ByteSource& file,
             const ByteSource& mailbox) {
  if (journal.moved) return JudgeMove(journal, file, mailbox);
  return JudgeAppend(journal, file, mailbox);
}

// Every call that fails while the journal is read, judged or followed
// leaves the journal for another try: an error is never a verdict.
Error RepairFromJournal(TargetFile& mailbox, const Text& journal,
                        const Text& companion, Proof proof) {
  OpenedFile file;
  int error = OpenJournal(journal, mailbox.handle(), &file);
  if (error == kNoFile) return Error::Success();
  // One that its name does not prove this mailbox's may be another file's:
  // what keeps it from being read is that file's business.
  if (error != 0 && proof == Proof::kByFragment) return Error::Success();
  if (error == kNotOwnFile) return Error(kForeignJournal);
  if (error == kStranger || error == kUnreadable) return Error(error);
  // Held by another, or going (Windows keeps a deleted file's name until
  // its last handle closes): another look a moment later tells.
  if (error != 0) return Error(kRepairUnsettled);
  const FileBytes bytes(file.handle);
  Expected<ParsedJournal> parsed = ParseJournal(bytes);
  JournalKind kind = JournalKind::kLive;
  // Torn, foreign or live, a journal its name does not prove is judged by
  // its fragment alone.
  bool left = proof == Proof::kByFragment;
  if (parsed.failed()) {
    error = parsed.error();
  } else {
    kind = parsed->kind;
    if (kind == JournalKind::kLive)
      error = Settle(mailbox, {file.handle, bytes, *parsed}, companion, proof, &left);
  }
  (void)Files().Close(file.handle);  // what it wrote is flushed
  if (error != 0) return Error(kRepairUnsettled);
  if (left) return Error::Success();
  if (kind == JournalKind::kForeign) return Error(kForeignJournal);
  if (Files().RemoveIfSame(journal.c_str(), file.id) != 0)
    return Error(kRepairUnsettled);
  return Error::Success();
}

}  // namespace msglift
