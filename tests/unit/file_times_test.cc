// The times a file system reports count nanoseconds from 1970 on, on every
// system: a dot lock's age and a Maildir's clean-up set them against the
// clock, and a count from Windows' own epoch (1601) would not fit 64 bits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "test_support.h"

namespace msglift {
namespace {

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(FileTimes, CountNanosecondsFrom1970) {
  constexpr int64_t kTwoMinutes = int64_t{120} * 1000000000;
  test::TempDir dir;
  const std::string path = dir.Path("file");
  test::WriteBytes(path, "x");
  const int64_t now = NowNanoseconds();
  FileFacts facts;
  ASSERT_EQ(Files().Inspect(path.c_str(), &facts), 0);
  EXPECT_LT(std::llabs(facts.modified - now), kTwoMinutes) << facts.modified;
  SearchHandle search = nullptr;
  DirEntry entry;
  ASSERT_EQ(Files().FindFirst(path.c_str(), &search, &entry), 0);
  Files().FindClose(search);
  EXPECT_LT(std::llabs(entry.last_used - now), kTwoMinutes) << entry.last_used;
}

}  // namespace
}  // namespace msglift
