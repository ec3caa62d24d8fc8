// The fixture of the cases that run the tool on files of their own: a
// sandbox whose work folder holds the converter QRX.EXE, so that its
// warning shows only in a case about it, and its files by name.
#ifndef MSGLIFT_TESTS_BLACKBOX_SANDBOX_CASE_H_
#define MSGLIFT_TESTS_BLACKBOX_SANDBOX_CASE_H_

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "target.h"

namespace msglift::test {

// Whether `got` holds each message of `want` as often, and nothing else;
// where not, which messages differ, each by its first line and size. A
// crowd's messages run to thousands of lines in all, and GoogleTest's own
// line diff of two such sets takes memory of their product (tens of GB).
inline ::testing::AssertionResult SameMessages(
    const std::multiset<std::string>& got,
    const std::multiset<std::string>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto named = [](const std::string& m) {
    return ::testing::PrintToString(m.substr(0, m.find('\n'))) + " (" +
           std::to_string(m.size()) + " bytes)";
  };
  ::testing::AssertionResult result = ::testing::AssertionFailure();
  result << got.size() << " messages, " << want.size() << " expected";
  for (const std::string& m : want)
    if (got.count(m) < want.count(m))
      result << "\n  missing or short: " << named(m);
  for (const std::string& m : got)
    if (want.count(m) < got.count(m)) result << "\n  not expected: " << named(m);
  return result;
}

class SandboxCase : public ::testing::Test {
 protected:
  ~SandboxCase() override {
    for (const std::string& at : mounted_) umount2(at.c_str(), MNT_DETACH);
  }
  void SetUp() override { Write("QRX.EXE", ""); }
  // A file system of its own at the folder `name`, made here, until the
  // case ends (root only): a tmpfs of `size` ("256k"), for a full disk, or
  // the image `image` on a loop device, for a disk of another kind. Empty
  // when mounted, else the reason.
  std::string MountTmpfs(const std::string& name, const std::string& size) {
    std::filesystem::create_directories(box_.Path(name));
    if (mount("tmpfs", box_.Path(name).c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return std::strerror(errno);
    mounted_.push_back(box_.Path(name));
    return "";
  }
  std::string MountImage(const std::string& image, const std::string& name) {
    std::filesystem::create_directories(box_.Path(name));
    Launch l;
    l.argv = {"/bin/mount", "-o", "loop", image, box_.Path(name)};
    Outcome o = RunToEnd(l);
    if (o.exit_code != 0) return o.err.empty() ? "mount failed" : o.err;
    mounted_.push_back(box_.Path(name));
    return "";
  }
  void Write(const std::string& name, const std::string& bytes) {
    WriteFile(box_.Path(name), bytes);
  }
  std::string Read(const std::string& name) { return ReadAll(box_.Path(name)); }
  // Anything at the name, a link that leads nowhere included.
  bool Exists(const std::string& name) {
    std::error_code ignored;
    return std::filesystem::exists(
        std::filesystem::symlink_status(box_.Path(name), ignored));
  }

  const Target& target_ = TheTarget();
  Sandbox box_;

 private:
  std::vector<std::string> mounted_;
};

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_BLACKBOX_SANDBOX_CASE_H_
