#include "base/replace_engine.h"
#include "base/text.h"
#include "front/command_tail.h"

#include <gtest/gtest.h>

#include "platform/cp850.h"
#include "test_support.h"

namespace msglift {
namespace {

using namespace std::string_literals;

TEST(CutCommandTail, CutsAfterTheProgramName) {
  struct Case {
    std::string line;
    std::string tail;
  } cases[] = {
      {"\"C:\\a b\\msglift.exe\" a b c", "a b c"},
      {"\"msglift\"a b", "a b"},
      {"\"msglift\"   \ta", "\ta"},
      {"prog a b", "a b"},
      {"prog   a b ", "a b "},
      {"prog", ""},
      {"prog\ta b", "\ta b"},
      {"prog \ta", "\ta"},
      {" prog a", "prog a"},
      {"\tprog a", "a"},
      {"pr\x81og a", "a"},
      {"\"prog\"   ", ""},
      {"", ""},
      {"\"never closed a b", ""},
      {"prog a \"b c\"", "a \"b c\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CutCommandTail(c.line.c_str()), c.tail) << c.line;
}

// The tail is kept by its length, not up to a zero byte, and a caller's
// change to what it was given never reaches the next caller.
TEST(CommandTail, GivesTheFixedTailWholeOnEveryCall) {
  const Text fixed("m\0s /OE ", 8);
  FixCommandTail(fixed);
  Text first = CommandTail();
  first[0] = 'x';
  EXPECT_EQ(CommandTail(), fixed);
  EXPECT_EQ(CommandTail().size(), 8u);
}

// What the main flow splits ends at the first zero byte, as a name handed
// to the system would.
TEST(TailToSplit, EndsAtTheFirstZeroByte) {
  EXPECT_EQ(TailToSplit("msg.eml dir\0 NS"s), "msg.eml dir");
  EXPECT_EQ(TailToSplit("\0?"s), "");
  EXPECT_EQ(TailToSplit("msg mbox /NS"), "msg mbox /NS");
  EXPECT_EQ(TailToSplit(""), "");
}

TEST(FieldAt, SplitsAtEveryWholeDelimiter) {
  struct Case {
    std::string text;
    std::string delimiter;
    std::vector<std::string> fields;  // fields 1 to 4
  } cases[] = {
      {"msg spool /OE", " ", {"msg", "spool", "/OE", ""}},
      {"msg  spool /OE", " ", {"msg", "", "spool", "/OE"}},
      {" msg spool /OE", " ", {"", "msg", "spool", "/OE"}},
      {"msg spool /OE ", " ", {"msg", "spool", "/OE", ""}},
      {"msg spool", " ", {"msg", "spool", "", ""}},
      {"", " ", {"", "", "", ""}},
      {"a,b \"c d\" e", " ", {"a,b", "\"c", "d\"", "e"}},
      {"aXYbXYXYc", "XY", {"a", "b", "", "c"}},
      {"aXbYc", "XY", {"aXbYc", "", "", ""}},
      {"a\0b c"s, " ", {"a\0b"s, "c", "", ""}},
  };
  for (const Case& c : cases) {
    for (int n = 1; n <= 4; ++n)
      EXPECT_EQ(FieldAt(c.text, c.delimiter, n), c.fields[n - 1])
          << c.text << " field " << n;
    EXPECT_EQ(FieldAt(c.text, c.delimiter, 0), "");
  }
}

TEST(UpperCase, FoldsAsciiAndTheCodePage850Pairs) {
  EXPECT_EQ(UpperCase("/oe"), "/OE");
  EXPECT_EQ(UpperCase("azAZ09"), "AZAZ09");
  EXPECT_EQ(UpperCase("\x81\x82\x84\x86\x87\x94\xA4"),
            "\x9A\x90\x8E\x8F\x80\x99\xA5");
  // No partner in the table, or already upper case: unchanged.
  EXPECT_EQ(UpperCase("\x85\x91\xE1\x9A\x00\xFF"s), "\x85\x91\xE1\x9A\x00\xFF"s);
}

TEST(FindText, FindsTheLeftmostWholeOccurrence) {
  struct Case {
    std::string text, pattern;
    int32_t start, position;
  } cases[] = {
      {"abc?", "?", 1, 4},  {"abc", "?", 1, 0},     {"", "?", 1, 0},
      {"abcabc", "ca", 1, 3}, {"a?b?", "?", 3, 4},  {"abc", "?", 9, 0},
      {"abc", "", 2, 2},    {"", "", 1, 0},         {"abC", "c", 1, 0},
      {"a\0?"s, "?", 1, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindText(c.text, c.pattern, c.start), c.position)
        << c.text << " / " << c.pattern << " from " << c.start;
}

TEST(ReplaceAll, ReplacesNonOverlappingOccurrencesOnce) {
  struct Case {
    std::string text, search, replacement, result;
  } cases[] = {
      {"//N/S/", "/", "", "NS"},
      {"aaaa", "aa", "a", "aa"},
      {"aXa", "a", "aa", "aaXaa"},
      {"aab", "ab", "ba", "aba"},
      {"a\nb\n\n", "\n", "\r\n", "a\r\nb\r\n\r\n"},
      {"a\r\nb", "\n", "\r\n", "a\r\r\nb"},
      {"/", "/", "", ""},
      {"abc", "/", "", "abc"},
      {"abc", "", "x", "abc"},
      {"a", "abc", "x", "a"},
      {"\0\n\x1A"s, "\n", "\r\n", "\0\r\n\x1A"s},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReplaceAll(c.text, c.search, c.replacement), c.result) << c.text;
}

TEST(ReplaceAll, WidensAChunkOfOnlyLineFeedsToTwiceItsLength) {
  Text chunk(32000, '\n');
  Text wide = ReplaceAll(chunk, "\n", "\r\n");
  ASSERT_EQ(wide.size(), 64000u);
  EXPECT_EQ(wide.substr(0, 4), "\r\n\r\n");
}

// The widening by its plain definition.
std::string Widened(std::string_view text, char search, std::string_view pair) {
  std::string out;
  for (char c : text) out += c == search ? std::string(pair) : std::string(1, c);
  return out;
}

struct WideningCase {
  char search;
  const char* pair;
};
const WideningCase kWideningCases[] = {
    {'\n', "\r\n"}, {'\0', "ab"}, {'x', "\0x"}, {'\n', "\n\n"}};

// Texts of `size` bytes with `search` at every 3rd byte, at every byte, at
// none, at every 64th and 65th (lines of a whole block and just past it),
// and at uneven places, lines of 0 to 100 bytes.
std::vector<std::string> WideningSamples(size_t size, char search) {
  std::vector<std::string> samples;
  for (size_t every : {3, 1, 0, 64, 65}) {
    std::string text(size, 'a');
    for (size_t i = 0; every != 0 && i < size; i += every) text[i] = search;
    samples.push_back(text);
  }
  std::string uneven(size, 'a');
  unsigned state = 12345;
  for (size_t i = 0; i < size; i += 1 + (state >> 16) % 101) {
    uneven[i] = search;
    state = state * 1103515245u + 12345u;
  }
  samples.push_back(uneven);
  return samples;
}

// Sizes up to 200, and around one, two and three of the 1024-byte pieces
// the vector paths gather their line ends in, a block either side.
std::vector<size_t> WideningSizes() {
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 200; ++size) sizes.push_back(size);
  for (size_t piece : {1024, 2048, 3072})
    for (size_t size = piece - 65; size <= piece + 65; ++size)
      sizes.push_back(size);
  return sizes;
}

const engine::Path kWideningPaths[] = {engine::Path::kPlain, engine::Path::kSse2,
                                       engine::Path::kAvx2, engine::Path::kAvx512};

// Every widening path that runs here, on texts around its block and piece
// sizes: the result is the plain definition's, and nothing is written past
// twice the text, the room the hand-off gives.
TEST(ReplaceByte, EveryPathGivesThePlainResultWithinTwiceTheText) {
  for (engine::Path path : kWideningPaths) {
    if (!engine::Runs(path)) continue;
    for (const WideningCase& c : kWideningCases) {
      std::string_view pair(c.pair, 2);
      for (size_t size : WideningSizes()) {
        for (const std::string& sample : WideningSamples(size, c.search)) {
          std::string room(2 * size + 64, '#');
          size_t got = engine::ReplaceByte(path, sample, c.search, pair,
                                           room.data());
          EXPECT_EQ(room.substr(0, got), Widened(sample, c.search, pair))
              << "path " << static_cast<int>(path) << ", size " << size;
          EXPECT_EQ(room.substr(2 * size), std::string(64, '#'))
              << "path " << static_cast<int>(path) << ", size " << size;
        }
      }
    }
  }
}

// The text ends where an unmapped page begins, and so does the room for
// its result: a path that reads a byte past the text, or writes one past
// twice its length, ends the test with a fault.
TEST(ReplaceByte, NoPathTouchesAPageBeyondTheTextOrItsRoom) {
  const std::string_view pair("\r\n", 2);
  for (size_t size : WideningSizes()) {
    if (size == 0) continue;
    test::GuardedBytes text(size), room(2 * size);
    for (const std::string& sample : WideningSamples(size, '\n')) {
      sample.copy(text.data(), size);
      std::string_view guarded(text.data(), size);
      for (engine::Path path : kWideningPaths) {
        if (!engine::Runs(path)) continue;
        size_t got = engine::ReplaceByte(path, guarded, '\n', pair, room.data());
        EXPECT_EQ(std::string_view(room.data(), got), Widened(sample, '\n', pair))
            << "path " << static_cast<int>(path) << ", size " << size;
      }
    }
  }
}

TEST(Cp850ToUtf8, ShowsStrayBytesAsCodePage850AndKeepsUtf8) {
  EXPECT_EQ(Cp850ToUtf8("unterst\x81tzende"), "unterst\xC3\xBCtzende");
  EXPECT_EQ(Cp850ToUtf8("\x9A\xE1\xB0\xFF"),
            "\xC3\x9C\xC3\x9F\xE2\x96\x91\xC2\xA0");
  // Valid UTF-8 passes; overlong forms and surrogates do not.
  EXPECT_EQ(Cp850ToUtf8("/home/j\xC3\xBCrgen"), "/home/j\xC3\xBCrgen");
  EXPECT_EQ(Cp850ToUtf8("\xE2\x82\xAC \xF0\x9F\x93\xA7"),
            "\xE2\x82\xAC \xF0\x9F\x93\xA7");
  EXPECT_EQ(Cp850ToUtf8("\xC0\xAF"), "\xE2\x94\x94\xC2\xBB");
  EXPECT_EQ(Cp850ToUtf8("\xED\xA0\x80"), "\xC3\x9D\xC3\xA1\xC3\x87");
  EXPECT_EQ(Cp850ToUtf8("a\tb\a\r\n"), "a\tb\a\r\n");
}

// No output byte pair is a C1 control (C2 80 to C2 9F), whatever came in;
// the tool's own 0x81 stays "\u00FC".
TEST(Cp850ToUtf8, NeverPassesAC1Control) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xC2\x80", "\xE2\x94\xAC\xC3\x87"},
      {"\xC2\x9B", "\xE2\x94\xAC\xC3\xB8"},
      {"\xC2\x9F", "\xE2\x94\xAC\xC6\x92"},
      {"\xC2\xA0", "\xC2\xA0"},
      {"\xC3\x80", "\xC3\x80"},
      {"\x9B", "\xC3\xB8"},
      {"\x81", "\xC3\xBC"},
  };
  for (const Case& c : cases) EXPECT_EQ(Cp850ToUtf8(c.in), c.out) << c.in;
  for (int byte = 0; byte < 256; ++byte) {
    std::string shown = Cp850ToUtf8(std::string{'\xC2', static_cast<char>(byte)});
    for (size_t i = 0; i + 1 < shown.size(); ++i)
      EXPECT_FALSE(shown[i] == '\xC2' && static_cast<unsigned char>(shown[i + 1]) < 0xA0 &&
                   static_cast<unsigned char>(shown[i + 1]) >= 0x80)
          << byte;
  }
}

TEST(MaskControls, MasksC0AndC1ControlsAndDelete) {
  EXPECT_EQ(MaskControls("a\x1b[1m\x01\x7f\a\b\t\r\n"), "a?[1m??\a\b\t\r\n");
  EXPECT_EQ(MaskControls("\x80\x81\x9B\x9F\xA0\xC2\xFF"), "????\xA0\xC2\xFF");
  EXPECT_EQ(MaskControls("\0"s), "\0"s);
}

}  // namespace
}  // namespace msglift
