// Real files in a temporary folder, and the few things tests must know about
// the platform they run on.
#ifndef MSGLIFT_TESTS_UNIT_TEST_SUPPORT_H_
#define MSGLIFT_TESTS_UNIT_TEST_SUPPORT_H_

#include <cstddef>
#include <filesystem>
#include <string>

namespace msglift::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The path of `name` inside the folder, in the platform's spelling.
  std::string Path(const std::string& name) const;
  std::string root() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

// The start of a skip reason that lies with this machine (its user, its
// file system, what is installed, its speed), not with the platform:
// scripts/test lists such skips apart from those of a platform that lacks
// what the test needs, which every machine has.
inline constexpr char kOnThisMachine[] = "on this machine: ";

// Platform facts.
extern const char kSeparator;
extern const bool kNamesIgnoreCase;

// Creates `name` in `dir` as a hidden file (a dot file on POSIX) holding
// `bytes` and returns its path.
std::string MakeHiddenFile(const TempDir& dir, const std::string& name,
                           const std::string& bytes);
// Marks a file read-only; false when the platform cannot hold this user to
// it (Wine run as root writes read-only files all the same).
bool MakeReadOnly(const std::string& path);

// `size` bytes of writable memory that end where an unmapped page begins,
// so that touching the byte past them faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  char* data() const { return data_; }

 private:
  char* base_ = nullptr;  // the mapping, the unmapped page last
  size_t mapped_ = 0;
  char* data_ = nullptr;
};

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_UNIT_TEST_SUPPORT_H_
