// The journal and the repair on real files: what a run that something
// ended left (its journal, the mailbox as it was found), and what the next
// run makes of it. Each case is judged by the mailbox's bytes alone.
#include "handoff/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failing_file_system.h"
#include "handoff/early_end.h"
#include "handoff/journal.h"
#include "handoff/target_file.h"
#include "platform/file_system.h"
#include "platform/forwarding_file_system.h"
#include "test_support.h"

namespace msglift {
namespace {

using namespace std::string_literals;
using test::Exists;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

const std::string kOld = "From old@example.org Mon Dec 14 08:00:00 2026\nkept\n\n";

// A message of `size` bytes that names itself on its first line and shows
// where any piece of it went.
std::string Message(const std::string& name, size_t size) {
  std::string text = "From " + name + "@example.org Thu Dec 17 09:12:44 2026\n";
  for (size_t line = 0; text.size() < size; ++line)
    text += name + " line " + std::to_string(line) + "\n";
  text.resize(size);
  text.back() = '\n';
  return text;
}

const std::string kKilled = Message("killed", 70000);
const std::string kOther = "From other@example.org Fri Dec 18 10:00:00 2026\nafter the kill\n\n";
const std::string kOtherTwice = kOther + kOther;

// The record a run makes of `message` after `old`: with an LF before it
// where `old` ends within a line.
AppendSection AppendOf(const std::string& old, const std::string& message) {
  AppendSection append;
  const bool lead = !old.empty() && old.back() != '\n';
  EXPECT_EQ(RecordAppend(7, old.size(), message.size(), lead, BytesAt(0, message),
                         &append),
            0);
  return append;
}

std::string JournalOf(const std::string& old, const std::string& message) {
  return EncodeAppend(AppendOf(old, message));
}

// The journal of kKilled at the end of kOld.
const std::string kJournal = JournalOf(kOld, kKilled);

class Repairing : public ::testing::Test {
 protected:
  std::string box() const { return dir_.Path("box"); }
  std::string journal() const { return dir_.Path("box.jnl"); }
  std::string companion() const { return dir_.Path("box.snm"); }

  // Runs the repair as a run holding the mailbox does.
  // The repair's answer, its error number: 0 where it is done.
  int RunRepair() {
    TargetFile mailbox;
    Error open = mailbox.Open(box(), Opening::kAppendOrCreate);
    EXPECT_FALSE(open.failed());
    return RepairFromJournal(mailbox, journal(), companion()).error();
  }
  // The repair with call `nth` of `op` failing (on the file `file` alone,
  // where one is named); false in `*reached` when the call never came.
  int RunRepairFailing(const std::string& op, int nth, bool* reached,
                       const std::string& file = "") {
    test::FailingFileSystem failing(op + ":" + std::to_string(nth), op, file, nth);
    SetFileSystem(&failing);
    int repair = RunRepair();
    SetFileSystem(nullptr);
    *reached = failing.reached();
    return repair;
  }

  void Lay(const std::string& mailbox, const std::string& journal_bytes) {
    WriteBytes(box(), mailbox);
    WriteBytes(journal(), journal_bytes);
    WriteBytes(companion(), "index");
  }

  TempDir dir_;
};

// What the killed run's append left behind, what another program did after,
// and what the repair must make of it.
struct Case {
  const char* name;
  std::string mailbox;        // as found
  std::string journal = kJournal;
  std::string repaired;       // the mailbox after the repair
  bool companion_goes = false;
  int result = 0;             // the repair's answer
};

// Sizes that a kill leaves: a page's end inside the first write, the end of
// the first write, a sector's end in the second.
const std::string kHalf4096 = kKilled.substr(0, 4096 - kOld.size());
const std::string kFirstWrite = kKilled.substr(0, 32000);
const std::string kInSecond = kKilled.substr(0, 40960 - kOld.size());
const std::string kWhole = kKilled + "\n";

// Little-endian fields, as every journal holds them.
std::string Le(uint64_t value, int width) {
  std::string bytes(width, '\0');
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// A section of the journal's first format, as the previous release wrote
// it: header (its fields, the body's checksum, its own) and body.
std::string FirstFormatSection(uint32_t kind, uint64_t a, uint64_t b, uint64_t c,
                               uint64_t d, const std::string& body) {
  std::string header = "msglift journal\n" + Le(1, 4) + Le(kind, 4) + Le(a, 8) +
                       Le(b, 8) + Le(c, 8) + Le(d, 8) + Le(Checksum(body), 4);
  return header + Le(Checksum(header), 4) + body;
}

// The journal the previous release wrote for `message` after `old`.
std::string FirstFormatJournalOf(const std::string& old, const std::string& message) {
  AppendSection append = AppendOf(old, message);
  EXPECT_FALSE(append.lead);
  std::string sums;
  for (uint32_t sum : append.checksums) sums += Le(sum, 4);
  return FirstFormatSection(1, 7, old.size(), message.size(), append.checksums.size(),
                            sums);
}

// kJournal of the first format and its move of the bytes of `mailbox` from
// `from` on down to `to`, as the previous release saved it before the
// first byte moved.
std::string WithMove(const std::string& mailbox, uint64_t to, uint64_t from) {
  const uint64_t new_end = to + (mailbox.size() - from);
  return FirstFormatJournalOf(kOld, kKilled) +
         FirstFormatSection(2, to, from, mailbox.size(),
                            Checksum(std::string_view(mailbox).substr(new_end)),
                            mailbox.substr(from));
}

// What ends `bytes` with an empty line.
std::string EmptyLineAfter(const std::string& bytes) {
  if (bytes.ends_with("\n\n")) return "";
  return bytes.ends_with("\n") ? "\n" : "\n\n";
}

std::string Zeroed(std::string bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) bytes[i] = '\0';
  return bytes;
}

// `journal` with its header's byte `at` set to `value` and the header's
// own checksum made right again.
std::string Resealed(std::string journal, size_t at, char value) {
  journal[at] = value;
  const std::string sum = Le(Checksum(std::string_view(journal).substr(0, 60)), 4);
  return journal.replace(60, 4, sum);
}

// Old mail whose last line has no LF: the next message gets one before it.
const std::string kOpenLine = "From old@example.org Mon Dec 14 08:00:00 2026\nkept";
const std::string kLeadJournal = JournalOf(kOpenLine, kKilled);
const std::string kLeadPart = "\n" + kKilled.substr(0, 4096 - kOpenLine.size() - 1);

std::vector<Case> Cases() {
  const size_t old = kOld.size();
  std::string rewritten = kOld;
  rewritten.insert(rewritten.find('\n') + 1, "Status: RO\n");
  return {
      {"NothingWrittenYet", kOld, kJournal, kOld},
      {"FragmentToAPageEndIsCut", kOld + kHalf4096, kJournal, kOld},
      {"FragmentToAWriteEndIsCut", kOld + kFirstWrite, kJournal, kOld},
      {"FragmentToASectorEndIsCut", kOld + kInSecond, kJournal, kOld},
      // Whose bytes end a fragment short of a piece nobody can tell: they
      // stay, and the next message starts its own line after them.
      {"WriteStoppedAtAnyByteStaysEndedByAnEmptyLine",
       kOld + kKilled.substr(0, 20001), kJournal,
       kOld + kKilled.substr(0, 20001) + EmptyLineAfter(kKilled.substr(0, 20001))},
      {"WholeMessageStaysAndItsCompanionGoes", kOld + kWhole, kJournal,
       kOld + kWhole, true},
      {"WholeMessageWithMailAfterItStays", kOld + kWhole + kOther, kJournal,
       kOld + kWhole + kOther, true},
      {"MailAfterAFragmentIsMovedDownOverIt", kOld + kFirstWrite + kOther,
       kJournal, kOld + kOther},
      {"MailAfterAShortFragmentIsMovedDown", kOld + kHalf4096 + kOther,
       kJournal, kOld + kOther},
      {"BytesThatStartNoMessageStayEndedByAnEmptyLine",
       kOld + kFirstWrite + "no envelope line\n", kJournal,
       kOld + kFirstWrite + "no envelope line\n\n"},
      // A reader added a line to the old mail: the fragment is found
      // behind its envelope line, where its pieces verify.
      {"FragmentMovedOnByARewriteIsFoundThere", rewritten + kFirstWrite, kJournal,
       rewritten},
      {"FragmentMovedOnWithMailAfterItIsFoundThere", rewritten + kFirstWrite + "\n" + kOther,
       kJournal, rewritten + kOther},
      {"WholeMessageMovedOnStays", rewritten + kWhole, kJournal, rewritten + kWhole, true},
      {"RewrittenMailboxWithoutTheFragmentIsLeftAlone", rewritten + kOther, kJournal,
       rewritten + kOther},
      {"MailboxShorterThanBeforeIsLeftAlone", kOld.substr(0, 20), kJournal,
       kOld.substr(0, 20)},
      {"OtherMailAtTheOldEndIsLeftAlone", kOld + kOther, kJournal,
       kOld + kOther},
      // A power cut: the size reached the disk, some of the bytes did not.
      {"ZerosWhereTheFragmentWasAreCut",
       Zeroed(kOld + kFirstWrite, old, old + 32000), kJournal, kOld},
      {"CompleteLengthWithZerosIsNoDelivery",
       Zeroed(kOld + kWhole, 8192, 12288), kJournal, kOld},
      {"CompleteLengthWithZerosThenMailMovesTheMail",
       Zeroed(kOld + kWhole, 8192, 12288) + kOther, kJournal, kOld + kOther},
      // A move no repair writes: below the old length it would overwrite
      // old mail. It is left out, and the append judged alone.
      {"MoveBelowTheOldLengthIsNeverPlayed", kOld + kFirstWrite + kOther,
       WithMove(kOld + kFirstWrite + kOther, 5, old + 32000), kOld + kOther},
      // Journals whose writing never got through: the append never began.
      {"EmptyJournalIsTorn", kOld + "From x\n", "", kOld + "From x\n"},
      {"JournalOfZerosIsTorn", kOld, std::string(64, '\0'), kOld},
      {"StartOfTheMagicIsTorn", kOld, "msglift jour", kOld},
      {"HeaderWithoutItsBodyIsTorn", kOld + kFirstWrite, kJournal.substr(0, 80),
       kOld + kFirstWrite},
      {"JournalCutShortOfItsHeaderIsTorn", kOld, kJournal.substr(0, 40), kOld},
      // Damage, not a tear: a header's place that holds more than the magic
      // and zeros is no journal this tool can read.
      {"HeaderCutOffAndZerosIsRefused", kOld + kFirstWrite,
       kJournal.substr(0, 30) + std::string(34, '\0'), kOld + kFirstWrite, false,
       kForeignJournal},
      {"BitFlippedInTheHeaderIsRefused", kOld + kFirstWrite,
       kJournal.substr(0, 40) + static_cast<char>(kJournal[40] ^ 4) + kJournal.substr(41),
       kOld + kFirstWrite, false, kForeignJournal},
      {"FormatOfALaterBuildIsRefused", kOld + kFirstWrite, Resealed(kJournal, 16, 3),
       kOld + kFirstWrite, false, kForeignJournal},
      // A damaged checksum ends what is known to be the run's: the rest of
      // the fragment stays, on lines of its own.
      {"DamagedChecksumEndsTheFragmentThere", kOld + kFirstWrite,
       Zeroed(kJournal, 70, 74), kOld + kFirstWrite + EmptyLineAfter(kFirstWrite)},
      // The LF this run wrote before the message, where the old mail ended
      // within a line, is its too.
      {"LfBeforeTheMessageAloneIsCut", kOpenLine + "\n", kLeadJournal, kOpenLine},
      {"LfBeforeTheMessageAndAPartAreCut", kOpenLine + kLeadPart, kLeadJournal,
       kOpenLine},
      {"MailAfterTheLfBeforeTheMessageStays", kOpenLine + "\n" + kOther,
       kLeadJournal, kOpenLine + "\n" + kOther},
      {"MailAfterAPartKeepsTheLfBeforeTheMessage", kOpenLine + kLeadPart + kOther,
       kLeadJournal, kOpenLine + "\n" + kOther},
      {"WholeMessageAfterItsLfStays", kOpenLine + "\n" + kWhole, kLeadJournal,
       kOpenLine + "\n" + kWhole, true},
      // Another program ended the line the fragment left open, then
      // appended its message (Dovecot's LDA): the line's end goes with it.
      {"MailAfterAnLfEndingTheFragmentIsMovedDown", kOld + kFirstWrite + "\n" + kOther,
       kJournal, kOld + kOther},
      {"MailAfterAnEmptyLineEndingTheFragmentIsMovedDown",
       kOld + kFirstWrite + "\n\n" + kOther, kJournal, kOld + kOther},
      {"MoreLfsStartNoMessage", kOld + kFirstWrite + "\n\n\n" + kOther, kJournal,
       kOld + kFirstWrite + "\n\n\n" + kOther + EmptyLineAfter(kOther)},
      // The previous release's journal: its first format.
      {"FirstFormatFragmentIsCut", kOld + kFirstWrite, FirstFormatJournalOf(kOld, kKilled),
       kOld},
      {"FirstFormatMoveUnderWayIsFinished", kOld + kFirstWrite + kOther,
       WithMove(kOld + kFirstWrite + kOther, old, old + 32000), kOld + kOther},
      {"FirstFormatMoveThroughIsLeft", kOld + kOther,
       WithMove(kOld + kFirstWrite + kOther, old, old + 32000), kOld + kOther},
      // Not this tool's journal: nothing is touched, the journal stays.
      {"TextOfAnotherKindIsRefused", kOld + kFirstWrite,
       "msglift journal 1 2 53 70054\n", kOld + kFirstWrite, false,
       kForeignJournal},
      {"AnyOtherFileIsRefused", kOld, "hello\n", kOld, false,
       kForeignJournal},
  };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RepairTable : public Repairing,
                    public ::testing::WithParamInterface<Case> {};

TEST_P(RepairTable, Repairs) {
  const Case& c = GetParam();
  Lay(c.mailbox, c.journal);
  EXPECT_EQ(RunRepair(), c.result);
  std::string after = ReadBytes(box());
  EXPECT_TRUE(after == c.repaired)
      << after.size() << " bytes, wanted " << c.repaired.size();
  EXPECT_EQ(Exists(journal()), c.result == kForeignJournal);
  EXPECT_EQ(Exists(companion()), !c.companion_goes);
}

INSTANTIATE_TEST_SUITE_P(Journal, RepairTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Repairing, NoJournalIsNothingToDo) {
  WriteBytes(box(), kOld + kFirstWrite);
  EXPECT_EQ(RunRepair(), 0);
  EXPECT_EQ(ReadBytes(box()), kOld + kFirstWrite);
}

// The move is saved in the journal and flushed before a byte moves; ended
// at any write of it, the next repair finishes it from the journal.
TEST_F(Repairing, MoveEndedAtAnyWriteIsFinishedByTheNext) {
  const std::string found = kOld + kFirstWrite + kOtherTwice;
  for (int nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE(nth);
    Lay(found, kJournal);
    test::FailingFileSystem failing("writeat", nth);
    SetFileSystem(&failing);
    int first = RunRepair();
    SetFileSystem(nullptr);
    if (first == 0) {
      EXPECT_EQ(ReadBytes(box()), kOld + kOtherTwice);
      continue;
    }
    EXPECT_EQ(first, kRepairUnsettled);
    EXPECT_TRUE(Exists(journal()));
    EXPECT_EQ(RunRepair(), 0);
    EXPECT_EQ(ReadBytes(box()), kOld + kOtherTwice);
    EXPECT_FALSE(Exists(journal()));
  }
}

// A move through but its cut not made, and mail appended since: the junk
// between goes too, and the mail stays.
TEST_F(Repairing, MoveEndedBeforeItsCutWithMailAfterKeepsTheMail) {
  const std::string found = kOld + kFirstWrite + kOther;
  Lay(found, kJournal);
  test::FailingFileSystem failing("truncate", 1);
  SetFileSystem(&failing);
  EXPECT_EQ(RunRepair(), kRepairUnsettled);
  SetFileSystem(nullptr);
  const std::string later = "From later@example.org\nstill later\n\n";
  WriteBytes(box(), ReadBytes(box()) + later);
  EXPECT_EQ(RunRepair(), 0);
  EXPECT_EQ(ReadBytes(box()), kOld + kOther + later);
  EXPECT_FALSE(Exists(journal()));
}

// A move that is through and whose journal was not removed: nothing more
// is done, whatever came after.
TEST_F(Repairing, FinishedMoveIsNotMadeTwice) {
  Lay(kOld + kFirstWrite + kOther, kJournal);
  test::FailingFileSystem failing("remove", 1);
  SetFileSystem(&failing);
  EXPECT_EQ(RunRepair(), kRepairUnsettled);
  SetFileSystem(nullptr);
  ASSERT_EQ(ReadBytes(box()), kOld + kOther);
  WriteBytes(box(), kOld + kOtherTwice);
  EXPECT_EQ(RunRepair(), 0);
  EXPECT_EQ(ReadBytes(box()), kOld + kOtherTwice);
}

// Every call of a repair failing in turn, for each shape it repairs: the
// repair that meets the failure is held, its journal kept, or comes
// through as if nothing failed; the next, failing nothing, leaves what the
// verdict asks. A failure taken for a verdict would leave the fragment with
// no journal.
TEST_F(Repairing, NoFailedCallIsTakenForAVerdict) {
  const size_t old = kOld.size();
  struct Shape {
    const char* name;
    std::string mailbox, journal, repaired;
  } shapes[] = {
      {"a fragment", kOld + kFirstWrite, kJournal, kOld},
      {"mail after a fragment", kOld + kFirstWrite + kOther, kJournal, kOld + kOther},
      {"mail after the fragment's line ended", kOld + kFirstWrite + "\n" + kOther,
       kJournal, kOld + kOther},
      {"bytes that start no message", kOld + kFirstWrite + "x\n", kJournal,
       kOld + kFirstWrite + "x\n\n"},
      {"a whole message", kOld + kWhole, kJournal, kOld + kWhole},
      {"zeros where a power cut lost a part", Zeroed(kOld + kFirstWrite, 1024, 2048),
       kJournal, kOld},
      {"a move of the first format under way", kOld + kFirstWrite + kOther,
       WithMove(kOld + kFirstWrite + kOther, old, old + 32000), kOld + kOther},
      {"the previous release's fragment", kOld + kFirstWrite,
       FirstFormatJournalOf(kOld, kKilled), kOld},
  };
  for (const Shape& s : shapes) {
    for (const char* op : {"open", "size", "readat", "writeat", "truncate", "flush",
                           "remove", "close"}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(s.name) + ", " + op + ":" + std::to_string(nth));
        Lay(s.mailbox, s.journal);
        bool reached = false;
        // The mailbox's own open is the test's.
        int first = RunRepairFailing(op, nth, &reached,
                                        std::string(op) == "open" ? "box.jnl" : "");
        if (!reached) break;
        if (first == kRepairUnsettled) {
          EXPECT_TRUE(Exists(journal()));
          EXPECT_EQ(RunRepair(), 0);
        } else {
          EXPECT_EQ(first, 0);
        }
        std::string after = ReadBytes(box());
        EXPECT_TRUE(after == s.repaired) << after.size() << " bytes";
        EXPECT_FALSE(Exists(journal()));
        if (HasFailure()) return;
      }
    }
  }
}

// Another program's mail after a fragment, two and a half windows of it:
// moved down a window at a time, each saved in the journal first. A
// journal's write failing at any point leaves it no longer than the
// windows saved whole, never more than two, so the repair needs no more
// free room than that; the next repair finishes the move. Of a window's
// 34 writes into the journal (33 chunks of its bytes, then its header)
// every fifth, and those at either end of each, fail in turn.
TEST_F(Repairing, MoveTakesLittleRoomAWindowAtATime) {
  std::string big = "From big@example.org Fri Dec 18 10:00:00 2026\n";
  for (int line = 0; big.size() < 2 * kMoveWindow + kMoveWindow / 2; ++line)
    big += "big line " + std::to_string(line) + "\n";
  big += "\n";
  const std::string found = kOld + kFirstWrite + big;
  const uint64_t place = kJournal.size(), window = kJournalHeader + kMoveWindow;
  const std::vector<uint64_t> whole = {place, place + window, place + 2 * window};
  for (int nth = 1;; ++nth) {
    if (nth % 5 != 0 && nth % 34 > 1 && nth % 34 < 32) continue;
    SCOPED_TRACE("writeat:box.jnl:" + std::to_string(nth));
    Lay(found, kJournal);
    bool reached = false;
    int first = RunRepairFailing("writeat", nth, &reached, "box.jnl");
    if (!reached) break;
    EXPECT_EQ(first, kRepairUnsettled);
    const uint64_t size = std::filesystem::file_size(journal());
    EXPECT_NE(std::find(whole.begin(), whole.end(), size), whole.end()) << size;
    EXPECT_EQ(RunRepair(), 0);
    EXPECT_TRUE(ReadBytes(box()) == kOld + big);
    EXPECT_FALSE(Exists(journal()));
    if (HasFailure()) return;
  }
}

// A target closed before its undo can be cut back no more: the undo says
// so (a journal would then stay), unless this run wrote nothing to it.
TEST_F(Repairing, ClosedTargetThatWasWrittenSaysItCannotBeCutBack) {
  for (bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "nothing written");
    WriteBytes(box(), kOld);
    TargetFile mailbox;
    ASSERT_FALSE(mailbox.Open(box(), Opening::kAppendOrCreate).failed());
    ASSERT_FALSE(mailbox.BeginAppend(AppendOf(kOld, "M\n")).failed());
    ASSERT_FALSE(mailbox.HoldRecord(BytesAt(0, "M\n")).failed());
    FailureSlot slot;
    if (written) mailbox.Write("M\n", slot);
    mailbox.Close(slot);
    ASSERT_FALSE(slot.failed());
    EXPECT_EQ(mailbox.Discard(), !written);
    EXPECT_EQ(ReadBytes(box()), written ? kOld + "M\n" : kOld);
  }
}

// One target file after another in a process, as the fuzz targets and the
// tests run them: a kept append leaves nothing of its own to the next, so
// the next takes any bytes and is still removed when it is not kept.
TEST_F(Repairing, KeptAppendLeavesNothingToTheNextTargetFile) {
  WriteBytes(box(), kOld);
  {
    TargetFile mailbox;
    ASSERT_FALSE(mailbox.Open(box(), Opening::kAppendOrCreate).failed());
    ASSERT_FALSE(mailbox.BeginAppend(AppendOf(kOld, "M\n")).failed());
    Expected<Journaling> made = mailbox.JournalAt(journal(), BytesAt(0, "M\n"));
    ASSERT_FALSE(made.failed());
    ASSERT_EQ(*made, Journaling::kWritten);
    FailureSlot slot;
    mailbox.Write("M\n", slot);
    mailbox.Write("\n", slot);
    ASSERT_FALSE(slot.failed());
    mailbox.Keep(companion());
  }
  const std::string spool = dir_.Path("spool");
  {
    TargetFile made;
    ASSERT_FALSE(made.Open(spool, Opening::kCreateOnly).failed());
    FailureSlot slot;
    made.Write("other bytes\n", slot);
    EXPECT_FALSE(slot.failed());
  }
  EXPECT_FALSE(Exists(spool));
  EXPECT_EQ(ReadBytes(box()), kOld + "M\n\n");
}

// The plan serves one target file: one made while another is live opens
// nothing and changes nothing of the live one's undo, which still removes
// the file it made; once that one is gone, the next is served.
TEST_F(Repairing, SecondLiveTargetFileIsRefused) {
  const std::string spool = dir_.Path("spool"), other = dir_.Path("other");
  {
    TargetFile live;
    ASSERT_FALSE(live.Open(spool, Opening::kCreateOnly).failed());
    {
      TargetFile second;
      EXPECT_EQ(second.Open(other, Opening::kCreateOnly).error(), kChannelInUse);
      EXPECT_EQ(second.Lock(dir_.Path("other.lock")).error(), kChannelInUse);
      second.Keep(Text());
    }
    EXPECT_FALSE(Exists(other));
    EXPECT_FALSE(Exists(dir_.Path("other.lock")));
    EXPECT_EQ(plan::stage(), Stage::kRemove);
    FailureSlot slot;
    live.Write("M\n", slot);
    EXPECT_FALSE(slot.failed());
  }
  EXPECT_FALSE(Exists(spool));
  EXPECT_EQ(plan::stage(), Stage::kNoTarget);
  TargetFile next;
  EXPECT_FALSE(next.Open(other, Opening::kCreateOnly).failed());
}

// A kill stops a write at a page's end or the write's own; a crash keeps
// whole sectors: each is a piece's end.
TEST(JournalFormat, PiecesEndAtSectorsAndWrites) {
  struct Case {
    uint64_t old, message;
    std::vector<uint64_t> ends;
  } cases[] = {
      {0, 0, {1}},
      {0, 1, {1, 2}},
      {10, 600, {512, 610, 611}},
      {31990, 30, {32020, 32021}},
      {500, 31600, {512, 1024}},
  };
  for (const Case& c : cases) {
    Pieces pieces(c.old, c.message, false);
    std::vector<uint64_t> ends;
    for (uint64_t at = c.old; at < pieces.complete(); at = pieces.At(at).end)
      ends.push_back(pieces.At(at).end);
    ends.resize(std::min(ends.size(), c.ends.size()));
    EXPECT_EQ(ends, c.ends) << c.old << " " << c.message;
  }
  // The end of the first write lies between two sectors' ends.
  Pieces big(500, 40000, false);
  EXPECT_EQ(big.At(32256).end, 32500u);
  EXPECT_EQ(big.At(32500).end, 32768u);
  // The LF before the message is a write and a piece of its own.
  Pieces led(10, 600, true);
  EXPECT_EQ(led.At(10).end, 11u);
  EXPECT_EQ(led.At(11).end, 512u);
  EXPECT_EQ(led.WriteEnd(11), 611u);
  EXPECT_EQ(led.complete(), 612u);
}

// The count a header names, and the number of each piece that a check
// starts from, are computed, not walked: they must agree with the walk for
// every alignment of the old length to a sector and a write.
TEST(JournalFormat, CountAgreesWithTheWalk) {
  for (uint64_t old : {0ULL, 1ULL, 255ULL, 256ULL, 511ULL, 512ULL, 768ULL, 31999ULL}) {
    for (uint64_t message : {0ULL, 1ULL, 511ULL, 512ULL, 31999ULL, 32000ULL,
                             32001ULL, 64000ULL, 96512ULL, 100000ULL}) {
      for (bool lead : {false, true}) {
        SCOPED_TRACE(std::to_string(old) + " " + std::to_string(message) + " " +
                     std::to_string(lead));
        Pieces pieces(old, message, lead);
        uint64_t walked = 0;
        for (uint64_t at = old; at < pieces.complete(); at = pieces.At(at).end, ++walked)
          ASSERT_EQ(pieces.Before(at), walked) << "at " << at;
        EXPECT_EQ(pieces.Count(), walked);
        EXPECT_EQ(pieces.Before(pieces.complete()), walked);
      }
    }
  }
}

// The bytes of the file named `name` as they are when it closes: the run
// holds its journal open (on Windows without sharing) until it goes.
class BytesAtClose : public ForwardingFileSystem {
 public:
  explicit BytesAtClose(std::string name) : name_(std::move(name)) {}
  int Open(const char* name, Opening opening, OpenedFile* file) override {
    int error = ForwardingFileSystem::Open(name, opening, file);
    if (error == 0 && name == name_) handle_ = file->handle;
    return error;
  }
  int Close(FileHandle file) override {
    uint64_t size = 0;
    if (handle_ && file == *handle_ && Size(file, &size) == 0) {
      bytes_.assign(static_cast<size_t>(size), '\0');
      if (ReadAt(file, 0, bytes_.data(), bytes_.size()) != 0) bytes_ = "(unread)";
      handle_.reset();
    }
    return ForwardingFileSystem::Close(file);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string name_, bytes_;
  std::optional<FileHandle> handle_;
};

// The journal a run streams to its file, body first and header last, is
// byte for byte the one its record encodes, for a message that needs more
// than one block of checksums and a message that takes the widest path.
TEST_F(Repairing, StreamedJournalIsTheRecordsBytes) {
  for (size_t size : {size_t{2}, size_t{600000}, size_t{kWideFrom + 1000}}) {
    SCOPED_TRACE(size);
    const std::string message = Message("streamed", size);
    WriteBytes(box(), kOld + "no LF at the end");
    const std::string old = ReadBytes(box());
    BytesAtClose seen(journal());
    SetFileSystem(&seen);
    {
      TargetFile mailbox;
      ASSERT_FALSE(mailbox.Open(box(), Opening::kAppendOrCreate).failed());
      AppendSection append = AppendOf(old, message);
      const std::string expected = EncodeAppend(append);
      ASSERT_FALSE(mailbox.BeginAppend(append).failed());
      Expected<Journaling> made = mailbox.JournalAt(journal(), BytesAt(0, message));
      ASSERT_FALSE(made.failed());
      ASSERT_EQ(*made, Journaling::kWritten);
      EXPECT_TRUE(mailbox.Discard());
      EXPECT_TRUE(seen.bytes() == expected);
    }
    SetFileSystem(nullptr);
    EXPECT_FALSE(Exists(journal()));
  }
}

const ChecksumPath kChecksumPaths[] = {ChecksumPath::kBuild, ChecksumPath::kSse2,
                                       ChecksumPath::kAvx2};

// Bytes that differ from place to place, so that a stripe or a block taken
// twice or left out changes the checksum.
std::string Varied(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// The checksum is XXH3-64's low half on every build: what a journal written
// by one build says, another reads.
TEST(JournalChecksum, IsXxh3sLowHalf) {
  std::string bytes;
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  std::string long_text;
  while (long_text.size() < (size_t{1} << 20) + 7) long_text += "msglift journal\n";
  long_text.resize((size_t{1} << 20) + 7);
  for (ChecksumPath path : kChecksumPaths) {
    if (!Runs(path)) continue;
    SCOPED_TRACE(static_cast<int>(path));
    EXPECT_EQ(Checksum("", path), 0x38D394C2u);
    EXPECT_EQ(Checksum(bytes, path), 0xFF96BD00u);
    EXPECT_EQ(Checksum(long_text, path), 0xA2C12FCEu);
  }
}

// Every path that runs here gives the build's own checksum, at once and a
// part at a time, for sizes around XXH3's stripes (64), blocks (1024), its
// stream's buffer (256) and the journal's pieces (512).
TEST(JournalChecksum, EveryPathGivesTheBuildsChecksum) {
  const std::string bytes = Varied(70000);
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 1100; ++size) sizes.push_back(size);
  for (size_t size : {2047, 2048, 2049, 4096, 16383, 16385, 32000, 70000})
    sizes.push_back(size);
  for (ChecksumPath path : kChecksumPaths) {
    if (!Runs(path)) continue;
    for (size_t size : sizes) {
      const std::string_view part = std::string_view(bytes).substr(0, size);
      const uint32_t want = Checksum(part);
      EXPECT_EQ(Checksum(part, path), want) << static_cast<int>(path) << " " << size;
      ChecksumStream stream(path);
      size_t done = 0;
      for (size_t step : {1, 63, 64, 65, 255, 256, 257, 1000, 32000}) {
        const size_t take = std::min(step, size - done);
        stream.Add(part.substr(done, take));
        done += take;
      }
      stream.Add(part.substr(done));
      EXPECT_EQ(stream.Sum(), want) << static_cast<int>(path) << " " << size;
    }
  }
}

// A large message takes the widest path that runs here, a small one the
// build's own.
TEST(JournalChecksum, OnlyALargeMessageTakesTheWidestPath) {
  EXPECT_EQ(PathFor(kWideFrom - 1), ChecksumPath::kBuild);
  const ChecksumPath widest = PathFor(kWideFrom);
  EXPECT_TRUE(Runs(widest));
  for (ChecksumPath path : kChecksumPaths) {
    if (!Runs(path)) continue;
    EXPECT_GE(static_cast<int>(widest), static_cast<int>(path));
  }
}

// Every build writes and reads the same bytes: the header's fields are
// little-endian at fixed places.
TEST(JournalFormat, HeaderBytesAreTheSameForEveryBuild) {
  AppendSection append{0x0102030405060708ULL, 3, 1, true,
                       {0xAABBCCDD, 0x11223344, 0x55667788}};
  Text bytes = EncodeAppend(append);
  ASSERT_EQ(bytes.size(), kJournalHeader + 12);
  EXPECT_EQ(bytes.substr(0, 16), "msglift journal\n");
  EXPECT_EQ(bytes.substr(16, 8), "\x02\0\0\0\x01\0\0\0"s);
  EXPECT_EQ(bytes.substr(24, 8), "\x08\x07\x06\x05\x04\x03\x02\x01"s);
  EXPECT_EQ(bytes.substr(48, 8), "\x01\0\0\0\0\0\0\0"s);
  EXPECT_EQ(bytes.substr(64, 4), "\xDD\xCC\xBB\xAA"s);
  BytesAt source(0, bytes);
  Expected<ParsedJournal> parsed = ParseJournal(source);
  ASSERT_FALSE(parsed.failed());
  ASSERT_EQ(parsed->kind, JournalKind::kLive);
  EXPECT_EQ(parsed->append.index, append.index);
  EXPECT_TRUE(parsed->append.lead);
  for (uint64_t i = 0; i < append.checksums.size(); ++i) {
    uint32_t sum = 0;
    EXPECT_EQ(parsed->sums.Get(i, &sum), 0);
    EXPECT_EQ(sum, append.checksums[i]);
  }
}

}  // namespace
}  // namespace msglift
