// The fixture of the cases that run the tool on files of their own: a
// sandbox whose work folder holds the converter QRX.EXE, so that its
// warning shows only in a case about it, and its files by name.
#ifndef MSGLIFT_TESTS_BLACKBOX_SANDBOX_CASE_H_
#define MSGLIFT_TESTS_BLACKBOX_SANDBOX_CASE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "target.h"

namespace msglift::test {

class SandboxCase : public ::testing::Test {
 protected:
  void SetUp() override { Write("QRX.EXE", ""); }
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
};

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_BLACKBOX_SANDBOX_CASE_H_
