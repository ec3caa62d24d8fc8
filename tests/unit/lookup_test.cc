#include <gtest/gtest.h>

#include <filesystem>

#include "platform/find_file.h"
#include "test_support.h"

namespace msglift {
namespace {

using test::TempDir;
using test::WriteBytes;

class LookupTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_.Path(name); }
  void MakeFile(const std::string& name) { WriteBytes(Path(name), "x"); }
  void MakeFolder(const std::string& name) {
    std::filesystem::create_directories(Path(name));
  }
  // A folder path with the platform's trailing separator.
  std::string Folder(const std::string& name) {
    return Path(name) + test::kSeparator;
  }

  TempDir dir_;
};

TEST_F(LookupTest, FindsVisiblePlainFilesOnly) {
  MakeFile("QRX.EXE");
  MakeFolder("folder.exe");
  std::string hidden = test::MakeHiddenFile(dir_, "secret", "x");
  EXPECT_EQ(FindFile(Path("QRX.EXE"), 0), "QRX.EXE");
  EXPECT_EQ(FindFile(Path("folder.exe"), 0), "");
  EXPECT_EQ(FindFile(hidden, 0), "");
  EXPECT_EQ(FindFile(Path("absent"), 0), "");
  EXPECT_EQ(FindFile(Path("missing/QRX.EXE"), 0), "");
}

TEST_F(LookupTest, AttributesLetFoldersAndHiddenEntriesPass) {
  MakeFolder("folder");
  std::string hidden = test::MakeHiddenFile(dir_, "secret", "x");
  EXPECT_EQ(FindFile(Path("folder"), 0x10), "folder");
  EXPECT_NE(FindFile(hidden, 0x2), "");
  // Volume labels only: no file qualifies.
  EXPECT_EQ(FindFile(hidden, 0x8 | 0x2), "");
}

TEST_F(LookupTest, NamesCompareAsTheFileSystemDoes) {
  MakeFile("qrx.exe");
  // The result carries the name as stored.
  EXPECT_EQ(FindFile(Path("QRX.EXE"), 0), test::kNamesIgnoreCase ? "qrx.exe" : "");
  EXPECT_EQ(FindFile(Path("qrx.exe"), 0), "qrx.exe");
}

TEST_F(LookupTest, WildcardsMatchTheFirstVisiblePlainFile) {
  MakeFolder("a.txt");
  test::MakeHiddenFile(dir_, "b.txt", "x");
  MakeFile("c.txt");
  MakeFile("d.doc");
  EXPECT_EQ(FindFile(Path("*.txt"), 0), "c.txt");
  EXPECT_EQ(FindFile(Path("?.doc"), 0), "d.doc");
  EXPECT_EQ(FindFile(Path("*.pdf"), 0), "");
}

TEST_F(LookupTest, TrailingSeparatorLooksAtTheFolder) {
  MakeFolder("only-dirs/sub");
  test::MakeHiddenFile(dir_, "only-dirs/dot", "x");
  MakeFolder("mixed/sub");
  MakeFile("mixed/plain");
  EXPECT_EQ(FindFile(Folder("only-dirs"), 0), "");
  EXPECT_EQ(FindFile(Folder("mixed"), 0), "plain");
}

TEST_F(LookupTest, DotEntriesNeverPassEvenWhenFoldersMay) {
  MakeFolder("outer/inner");
  // The folder's own entries "." and ".." come first in most listings.
  EXPECT_EQ(FindFile(Folder("outer"), 0x10 | 0x2), "inner");
}

TEST_F(LookupTest, AnEmptyPatternReadsOnInThePreviousSearch) {
  MakeFile("one.txt");
  MakeFile("two.txt");
  std::string first = FindFile(Path("*.txt"), 0);
  std::string second = FindFile("", 0);
  EXPECT_NE(first, "");
  EXPECT_NE(second, "");
  EXPECT_NE(first, second);
  EXPECT_EQ(FindFile("", 0), "");
}

TEST_F(LookupTest, EachLookupStandsAlone) {
  MakeFile("msg");
  EXPECT_EQ(FindFile(Path("absent"), 0), "");
  EXPECT_EQ(FindFile(Path("msg"), 0), "msg");
  EXPECT_EQ(FindFile(Path("absent"), 0), "");
}

TEST_F(LookupTest, PatternsOver256BytesFindNothing) {
  // A name that makes the whole path exactly 256 bytes long.
  size_t folder = Path("").size();
  ASSERT_LT(folder, 200u);
  std::string name(256 - folder, 'n');
  MakeFile(name);
  std::string path = Path(name);
  ASSERT_EQ(path.size(), 256u);
  EXPECT_EQ(FindFile(path, 0), name);
  // The same file, named by one more separator: too long to look up.
  std::string longer = path;
  longer.insert(folder, 1, test::kSeparator);
  EXPECT_EQ(FindFile(longer, 0), "");
}

}  // namespace
}  // namespace msglift
