// An MH folder's sequences: a number added as nmh would read it, the
// journal of a change, and what the next run makes of a change left half
// way, on real files.
#include "handoff/mh_sequences.h"

#include <gtest/gtest.h>

#include <string>

#include "handoff/folder_format.h"
#include "test_support.h"

namespace msglift {
namespace {

using namespace std::string_literals;
using test::Exists;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

TEST(MhSequences, NumberAddedWhereNmhReadsIt) {
  struct Case {
    const char* what;
    std::string before;
    uint64_t number;
    std::string after;
  } cases[] = {
      {"no file yet", "", 1, "unseen: 1\n"},
      {"no such sequence", "cur: 4\n", 5, "cur: 4\nunseen: 5\n"},
      {"a last line without its LF", "cur: 4", 5, "cur: 4\nunseen: 5\n"},
      {"a number that reaches it", "unseen: 4\n", 5, "unseen: 4-5\n"},
      {"a range that reaches it", "cur: 1\nunseen: 2-9\ncur2: 3\n", 10,
       "cur: 1\nunseen: 2-10\ncur2: 3\n"},
      {"a gap before it", "unseen: 1-3\n", 5, "unseen: 1-3 5\n"},
      {"held already", "unseen: 1-9\n", 5, "unseen: 1-9\n"},
      {"an empty sequence", "unseen:\n", 5, "unseen: 5\n"},
      {"white space after the last", "unseen: 3 \n", 4, "unseen: 3-4 \n"},
      {"a folded line", "unseen: 1 3\n 5\ncur: 1\n", 7, "unseen: 1 3\n 5 7\ncur: 1\n"},
      {"a name that only begins so", "unseenx: 4\n", 5, "unseenx: 4\nunseen: 5\n"},
      {"items of another form", "unseen: x\n", 5, "unseen: x 5\n"},
      {"CR LF lines", "unseen: 1\r\n", 3, "unseen: 1 3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Text after = WithNumberAdded(c.before, "unseen", c.number);
    EXPECT_EQ(after, c.after);
    EXPECT_GE(after.size(), c.before.size());
  }
}

TEST(MhSequences, JournalTellsAWholeChangeFromATornOrForeignOne) {
  const Text journal = EncodeChange("unseen: 1\n", "unseen: 1-2\n");
  Text before, after;
  ASSERT_EQ(DecodeChange(journal, &before, &after), ChangeKind::kWhole);
  EXPECT_EQ(before, "unseen: 1\n");
  EXPECT_EQ(after, "unseen: 1-2\n");
  for (size_t cut : {size_t{0}, size_t{10}, size_t{39}, size_t{40}, journal.size() - 1})
    EXPECT_EQ(DecodeChange(journal.substr(0, cut), &before, &after), ChangeKind::kTorn) << cut;
  Text flipped = journal;
  flipped.back() ^= 1;
  EXPECT_EQ(DecodeChange(flipped, &before, &after), ChangeKind::kTorn);
  EXPECT_EQ(DecodeChange("unseen: 1\n", &before, &after), ChangeKind::kForeign);
}

TEST(MhSequences, PartlyChangedIsOnlyTheOldOverwrittenByTheNew) {
  const std::string before = "cur: 1\nunseen: 2\n", after = "cur: 1\nunseen: 2-3\n";
  EXPECT_TRUE(PartlyChanged(before, before, after));
  EXPECT_TRUE(PartlyChanged(after, before, after));
  EXPECT_TRUE(PartlyChanged("cur: 1\nunseen: 2-3", before, after));
  EXPECT_TRUE(PartlyChanged("cur: 1\nunseen: 2\0\0\0"s, before, after));
  EXPECT_FALSE(PartlyChanged("cur: 1\nunseen: 2\n\n", before, after));
  EXPECT_FALSE(PartlyChanged("cur: 1\n", before, after));
  EXPECT_FALSE(PartlyChanged("cur: 4\nunseen: 2-3\n", before, after));
}

// A folder with the sequences and the journal a run left, and what the
// next run's Take() leaves of them.
TEST(MhSequences, TakeSettlesWhatAChangeLeft) {
  const std::string before = "cur: 1\nunseen: 2\n", after = "cur: 1\nunseen: 2-3\n";
  struct Case {
    const char* what;
    std::string now, journal, then;
    bool taken = true, journal_stays = false;
  } cases[] = {
      {"no journal", before, "", before},
      {"the change not begun", before, EncodeChange(before, after), before},
      {"the change through", after, EncodeChange(before, after), after},
      {"the change stopped part way", "cur: 1\nunseen: 2-", EncodeChange(before, after), after},
      {"its length before its bytes", before + "\0\0"s, EncodeChange(before, after), after},
      {"another program's since", "cur: 3\n", EncodeChange(before, after), "cur: 3\n"},
      {"a journal torn while written", before, EncodeChange(before, after).substr(0, 30), before},
      {"a journal not this tool's", before, "notes\n", before, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteBytes(dir.Path(".mh_sequences"), c.now);
    if (!c.journal.empty()) WriteBytes(dir.Path(".mh_sequences.jnl"), c.journal);
    {
      Sequences sequences(dir.root());
      EXPECT_EQ(sequences.Take(), c.taken);
    }
    EXPECT_EQ(ReadBytes(dir.Path(".mh_sequences")), c.then);
    EXPECT_EQ(Exists(dir.Path(".mh_sequences.jnl")), c.journal_stays);
  }
}

// Prepared, the journal is there; committed, the file changed and the
// journal gone; a change prepared anew or abandoned
// leaves no journal of its own behind.
TEST(MhSequences, PreparedChangeIsJournaledAndCommittedOrAbandoned) {
  TempDir dir;
  WriteBytes(dir.Path(".mh_sequences"), "cur: 1\nunseen: 2\n");
  {
    Sequences sequences(dir.root());
    ASSERT_TRUE(sequences.Take());
    ASSERT_TRUE(sequences.Prepare("unseen", 3));
    Text before, after;
    EXPECT_EQ(DecodeChange(ReadBytes(dir.Path(".mh_sequences.jnl")), &before, &after),
              ChangeKind::kWhole);
    EXPECT_EQ(after, "cur: 1\nunseen: 2-3\n");
    ASSERT_TRUE(sequences.Prepare("unseen", 4));  // 3 was taken meanwhile
    sequences.Commit();
    EXPECT_FALSE(Exists(dir.Path(".mh_sequences.jnl")));
    EXPECT_FALSE(sequences.Prepare("unseen", 4));  // held already
    ASSERT_TRUE(sequences.Prepare("unseen", 9));
    sequences.Abandon();
    EXPECT_FALSE(Exists(dir.Path(".mh_sequences.jnl")));
    ASSERT_TRUE(sequences.Prepare("unseen", 9));
  }
  EXPECT_EQ(ReadBytes(dir.Path(".mh_sequences")), "cur: 1\nunseen: 2 4\n");
  EXPECT_FALSE(Exists(dir.Path(".mh_sequences.jnl")));
  Sequences none(dir.Path("missing"));
  EXPECT_FALSE(none.Take());
}

// Sequences that open for reading alone are left as they are, and no
// journal stays for the next run.
TEST(MhSequences, ReadOnlySequencesStayAndLeaveNoJournal) {
  TempDir dir;
  WriteBytes(dir.Path(".mh_sequences"), "unseen: 2\n");
  if (!test::MakeReadOnly(dir.Path(".mh_sequences")))
    GTEST_SKIP() << test::kOnThisMachine << "read-only not enforced here";
  {
    Sequences sequences(dir.root());
    ASSERT_TRUE(sequences.Take());
    ASSERT_TRUE(sequences.Prepare("unseen", 3));
    sequences.Commit();
  }
  EXPECT_EQ(ReadBytes(dir.Path(".mh_sequences")), "unseen: 2\n");
  EXPECT_FALSE(Exists(dir.Path(".mh_sequences.jnl")));
}

TEST(MhFolder, MessageNumbersAreNamesOfDigitsAlone) {
  EXPECT_EQ(MessageNumber("1"), 1u);
  EXPECT_EQ(MessageNumber("2147483647"), 2147483647u);
  EXPECT_EQ(MessageNumber("007"), 7u);
  for (const char* none : {"", "0", "2147483648", "12345678901", "1a", "-1", ",3", " 1"})
    EXPECT_EQ(MessageNumber(none), 0u) << none;
}

}  // namespace
}  // namespace msglift
