// Where a mailbox's journals lie: the names of those in the state folder,
// which only a mailbox with the bytes the name gives proves its own, on
// real files in a folder of the test's.
#include "handoff/journal_places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace msglift {
namespace {

using test::TempDir;
using test::WriteBytes;

TEST(StateJournalName, IsReadBackAsItWasWritten) {
  for (const StateName& name :
       {StateName{0, 0, 0}, StateName{1048583, 2731, 0x6f09c2d1},
        StateName{UINT64_MAX, UINT64_MAX, 0xffffffff}}) {
    StateName read;
    ASSERT_TRUE(ReadStateJournalName(StateJournalName(name), &read))
        << StateJournalName(name);
    EXPECT_EQ(read.index, name.index);
    EXPECT_EQ(read.old, name.old);
    EXPECT_EQ(read.before, name.before);
  }
  EXPECT_EQ(StateJournalName({1048583, 2731, 0x6f09c2d1}),
            "1048583-2731-6f09c2d1.jnl");
}

// A name of any other form is no journal of this tool's: a number past 64
// bits would wrap to name another file or length.
TEST(StateJournalName, OfAnyOtherFormIsNone) {
  for (const char* entry :
       {"", "1-2-0000000a", "1-2-0000000a.jnl.x", "1-2-0000000A.jnl",
        "1-2-000000a.jnl", "1-2-00000000a.jnl", "01-2-0000000a.jnl",
        "1-02-0000000a.jnl", "-2-0000000a.jnl", "1--0000000a.jnl",
        "1-2-0000000g.jnl", "18446744073709551616-2-0000000a.jnl",
        "1-99999999999999999999-0000000a.jnl", "1 -2-0000000a.jnl",
        "box.jnl", "1-2.jnl"}) {
    StateName read;
    EXPECT_FALSE(ReadStateJournalName(entry, &read)) << entry;
  }
}

class StateFolder : public ::testing::Test {
 protected:
  // A journal named for `name` in the folder, of any bytes.
  void Put(const StateName& name) {
    WriteBytes(dir_.Path(StateJournalName(name)), "journal");
  }
  uint32_t Before(const std::string& mailbox, uint64_t old) {
    uint32_t sum = 0;
    EXPECT_TRUE(ChecksumBefore(BytesAt(0, mailbox), old, &sum));
    return sum;
  }
  std::vector<std::string> Proven(uint64_t index, const std::string& mailbox) {
    Expected<std::vector<Text>> found = ProvenStateJournals(
        dir_.root(), index, mailbox.size(), BytesAt(0, mailbox));
    EXPECT_FALSE(found.failed());
    std::vector<std::string> names;
    for (const Text& journal : *found)
      names.push_back(journal.substr(journal.find_last_of("/\\") + 1));
    return names;
  }

  TempDir dir_;
};

// Only the journals of this file's index whose old length it reaches and
// whose bytes before it are the mailbox's: the latest append first. The
// rest may be another file's, on another file system with the same index.
TEST_F(StateFolder, OnlyTheMailboxWithTheBytesBeforeTheAppendProvesItsOwn) {
  const std::string mailbox = std::string(3000, 'a') + "From x\nthe end\n";
  const StateName early{42, 1000, Before(mailbox, 1000)};
  const StateName late{42, mailbox.size(), Before(mailbox, mailbox.size())};
  Put(early);
  Put(late);
  Put({42, 1000, Before(mailbox, 1000) ^ 1});         // other bytes before
  Put({42, mailbox.size() + 1, Before(mailbox, 1)});  // beyond its end
  Put({43, 1000, Before(mailbox, 1000)});             // another index
  EXPECT_EQ(Proven(42, mailbox),
            (std::vector<std::string>{StateJournalName(late), StateJournalName(early)}));
  EXPECT_TRUE(Proven(44, mailbox).empty());
}

// The checksum covers the 512 bytes before the old length, or all of a
// shorter mailbox's: a change to a byte further back proves the same.
TEST_F(StateFolder, TheLast512BytesBeforeTheAppendAreTheProof) {
  std::string mailbox(2000, 'b');
  const uint32_t before = Before(mailbox, 1500);
  mailbox[1500 - 513] = 'c';
  EXPECT_EQ(Before(mailbox, 1500), before);
  mailbox[1500 - 512] = 'c';
  EXPECT_NE(Before(mailbox, 1500), before);
  EXPECT_EQ(Before(mailbox, 0), Checksum(""));
  EXPECT_EQ(Before(mailbox, 100), Checksum(mailbox.substr(0, 100)));
}

}  // namespace
}  // namespace msglift
