#include "handoff/channels.h"

#include <gtest/gtest.h>

#include <memory>

#include "failing_file_system.h"
#include "platform/file_system.h"
#include "test_support.h"

namespace msglift {
namespace {

using namespace std::string_literals;
using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// One chunk as a text of its own.
Text ReadChunk(FileChannel channel, int32_t count, FailureSlot& slot) {
  ByteStore storage;
  return Text(ReadChunk(channel, count, storage, slot));
}

class ChannelsTest : public ::testing::Test {
 protected:
  // Every channel the test opened is closed again, so the next test starts
  // with an empty table.
  void TearDown() override {
    FailureSlot ignored;
    for (FileChannel c = 0; c < 4; ++c) CloseChannel(c, ignored);
  }

  // Opens `path` on channel 1 and expects it to work.
  void Open(const std::string& path) {
    OpenChannel(path, 1, slot_);
    ASSERT_FALSE(slot_.failed()) << path << ": error " << slot_.error();
  }

  TempDir dir_;
  FailureSlot slot_;
};

TEST_F(ChannelsTest, EmptyFileReachesItsEndOnlyThroughAShortRead) {
  std::string path = dir_.Path("empty");
  WriteBytes(path, "");
  Open(path);
  EXPECT_FALSE(AtEnd(1, slot_));
  EXPECT_EQ(ReadChunk(1, 32000, slot_), "");
  EXPECT_TRUE(AtEnd(1, slot_));
  EXPECT_FALSE(slot_.failed());
}

TEST_F(ChannelsTest, ChunksEndAtTheFirstShortRead) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {{32000, {32000, 0}}, {32001, {32000, 1}}, {64000, {32000, 32000, 0}}};
  for (const Case& c : cases) {
    std::string path = dir_.Path("f" + std::to_string(c.size));
    WriteBytes(path, std::string(c.size, 'x'));
    Open(path);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_FALSE(AtEnd(1, slot_)) << c.size << " chunk " << i;
      EXPECT_EQ(ReadChunk(1, 32000, slot_).size(), c.chunks[i]);
    }
    EXPECT_TRUE(AtEnd(1, slot_));
    CloseChannel(1, slot_);
  }
}

TEST_F(ChannelsTest, BytesPassUnchangedBothWays) {
  const std::string bytes = "a\x1A\0\r\n\n\r\xFF"s;
  std::string in = dir_.Path("in"), out = dir_.Path("out");
  WriteBytes(in, bytes);
  Open(in);
  OpenChannel(out, 2, slot_);
  WriteText(2, ReadChunk(1, 32000, slot_), slot_);
  CloseChannel(1, slot_);
  CloseChannel(2, slot_);
  EXPECT_FALSE(slot_.failed());
  EXPECT_EQ(ReadBytes(out), bytes);
}

TEST_F(ChannelsTest, OpeningCreatesAMissingFileAndNeverCutsAnExistingOne) {
  std::string fresh = dir_.Path("fresh");
  Open(fresh);
  CloseChannel(1, slot_);
  EXPECT_TRUE(test::Exists(fresh));
  EXPECT_EQ(ReadBytes(fresh), "");

  std::string old = dir_.Path("old");
  WriteBytes(old, std::string(100, 'o'));
  Open(old);
  WriteText(1, "0123456789", slot_);
  CloseChannel(1, slot_);
  EXPECT_EQ(ReadBytes(old), "0123456789" + std::string(90, 'o'));
}

TEST_F(ChannelsTest, PositionsCountFromOne) {
  std::string path = dir_.Path("hundred");
  WriteBytes(path, std::string(100, 'o'));
  Open(path);
  EXPECT_EQ(ChannelLength(1, slot_), 100);
  SeekChannel(1, 100, slot_);
  WriteText(1, "L", slot_);
  SeekChannel(1, 101, slot_);
  WriteText(1, "+", slot_);
  SeekChannel(1, 1, slot_);
  WriteText(1, "F", slot_);
  EXPECT_FALSE(slot_.failed());
  CloseChannel(1, slot_);
  EXPECT_EQ(ReadBytes(path), "F" + std::string(98, 'o') + "L+");
}

TEST_F(ChannelsTest, SeekBeforeTheFirstByteIsRefusedAndMovesNothing) {
  std::string path = dir_.Path("abc");
  WriteBytes(path, "abc");
  Open(path);
  SeekChannel(1, 0, slot_);
  EXPECT_TRUE(slot_.failed());
  EXPECT_EQ(ReadChunk(1, 32000, slot_), "abc");
}

TEST_F(ChannelsTest, SeekAndWriteClearTheEndMark) {
  std::string path = dir_.Path("abc");
  WriteBytes(path, "abc");
  Open(path);
  ReadChunk(1, 32000, slot_);
  ASSERT_TRUE(AtEnd(1, slot_));
  SeekChannel(1, 2, slot_);
  EXPECT_FALSE(AtEnd(1, slot_));
  ReadChunk(1, 32000, slot_);
  WriteText(1, "d", slot_);
  EXPECT_FALSE(AtEnd(1, slot_));
}

TEST_F(ChannelsTest, CutEndsTheFileAtTheLengthWhereverThePositionIs) {
  std::string path = dir_.Path("long");
  WriteBytes(path, "0123456789");
  Open(path);
  SeekChannel(1, 9, slot_);
  CutChannel(1, 4, slot_);
  CloseChannel(1, slot_);
  EXPECT_FALSE(slot_.failed());
  EXPECT_EQ(ReadBytes(path), "0123");
}

TEST_F(ChannelsTest, AHeldFileCannotBeOpenedAgain) {
  std::string path = dir_.Path("held");
  WriteBytes(path, "mail");
  Open(path);
  FailureSlot second;
  OpenChannel(path, 2, second);
  EXPECT_TRUE(second.failed());
  CloseChannel(1, slot_);
  OpenChannel(path, 2, second = FailureSlot());
  EXPECT_FALSE(second.failed());
}

TEST_F(ChannelsTest, ReadOnlyFileOpensForReadingOnly) {
  std::string path = dir_.Path("ro");
  WriteBytes(path, "keep");
  if (!test::MakeReadOnly(path)) GTEST_SKIP() << test::kOnThisMachine << "read-only not enforced here";
  Open(path);
  EXPECT_EQ(ReadChunk(1, 32000, slot_), "keep");
  WriteText(1, "lost", slot_);
  EXPECT_TRUE(slot_.failed());
  CloseChannel(1, slot_);
  EXPECT_EQ(ReadBytes(path), "keep");
}

TEST_F(ChannelsTest, RefusedOpensLeaveTheChannelClosedAndCreateNothing) {
  std::string folder = dir_.Path("folder");
  std::filesystem::create_directory(folder);
  struct Case {
    std::string path;
    FileChannel channel;
  } cases[] = {
      {"", 1},
      {dir_.Path("wild*"), 1},
      {dir_.Path("wild?"), 1},
      {dir_.Path(std::string(256, 'n')), 1},
      {dir_.Path("fine"), -1},
      {folder, 1},
      {dir_.Path("missing/inside"), 1},
  };
  for (const Case& c : cases) {
    FailureSlot slot;
    OpenChannel(c.path, c.channel, slot);
    EXPECT_TRUE(slot.failed()) << c.path;
    EXPECT_EQ(ReadChunk(c.channel, 10, slot), "");
  }
  EXPECT_FALSE(test::Exists(dir_.Path("wild*")));
  EXPECT_FALSE(test::Exists(dir_.Path("fine")));
}

TEST_F(ChannelsTest, AnOpenChannelIsNotReopened) {
  std::string first = dir_.Path("first"), second = dir_.Path("second");
  WriteBytes(first, "one");
  Open(first);
  FailureSlot slot;
  OpenChannel(second, 1, slot);
  EXPECT_TRUE(slot.failed());
  EXPECT_FALSE(test::Exists(second));
  EXPECT_EQ(ReadChunk(1, 10, slot_), "one");
}

TEST_F(ChannelsTest, ClosedChannelsFailQuietlyAndLetLoopsEnd) {
  FailureSlot slot;
  EXPECT_TRUE(AtEnd(3, slot));
  EXPECT_TRUE(slot.failed());
  struct Probe {
    const char* name;
    void (*run)(FailureSlot&);
  } probes[] = {
      {"read", [](FailureSlot& s) { EXPECT_EQ(ReadChunk(3, 10, s), ""); }},
      {"length", [](FailureSlot& s) { EXPECT_EQ(ChannelLength(3, s), 0); }},
      {"write", [](FailureSlot& s) { WriteText(3, "x", s); }},
      {"seek", [](FailureSlot& s) { SeekChannel(3, 1, s); }},
      {"cut", [](FailureSlot& s) { CutChannel(3, 0, s); }},
      {"flush", [](FailureSlot& s) { FlushChannel(3, s); }},
  };
  for (const Probe& p : probes) {
    FailureSlot s;
    p.run(s);
    EXPECT_TRUE(s.failed()) << p.name;
  }
  FailureSlot close;
  CloseChannel(3, close);
  CloseChannel(3, close);
  EXPECT_FALSE(close.failed());
}

// Faults the system does not give on demand, through a file system that
// fails one chosen call.
class FailingChannelsTest : public ChannelsTest {
 protected:
  void Fail(const char* op, int nth) {
    files_ = std::make_unique<test::FailingFileSystem>(op, nth);
    SetFileSystem(files_.get());
  }
  void TearDown() override {
    ChannelsTest::TearDown();
    SetFileSystem(nullptr);
  }
  std::unique_ptr<test::FailingFileSystem> files_;
};

TEST_F(FailingChannelsTest, AFailedReadEndsTheCopyLoop) {
  std::string path = dir_.Path("msg");
  WriteBytes(path, std::string(40000, 'm'));
  Fail("read", 2);
  Open(path);
  EXPECT_EQ(ReadChunk(1, 32000, slot_).size(), 32000u);
  EXPECT_FALSE(AtEnd(1, slot_));
  EXPECT_EQ(ReadChunk(1, 32000, slot_), "");
  EXPECT_TRUE(slot_.failed());
  EXPECT_TRUE(AtEnd(1, slot_));
}

TEST_F(FailingChannelsTest, AFailedCloseStillClosesTheChannel) {
  std::string path = dir_.Path("msg");
  WriteBytes(path, "m");
  Fail("close", 1);
  Open(path);
  CloseChannel(1, slot_);
  EXPECT_TRUE(slot_.failed());
  FailureSlot again;
  OpenChannel(path, 1, again);
  EXPECT_FALSE(again.failed());
}

TEST_F(FailingChannelsTest, AFailedWriteKeepsTheEndMark) {
  std::string path = dir_.Path("msg");
  WriteBytes(path, "m");
  Fail("write", 1);
  Open(path);
  ReadChunk(1, 32000, slot_);
  WriteText(1, "x", slot_);
  EXPECT_TRUE(slot_.failed());
  EXPECT_TRUE(AtEnd(1, slot_));
  CloseChannel(1, slot_);
  EXPECT_EQ(ReadBytes(path), "m");
}

}  // namespace
}  // namespace msglift
