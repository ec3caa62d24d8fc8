// Arguments of the form MSGLIFT_NAME=value name the binaries under test;
// they are handed on as environment, which the programs started from here
// (the Wine runner among them) inherit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "target.h"

namespace {

// The exit status of a run whose binary is not built: ctest counts it as
// skipped (SKIP_RETURN_CODE in tests/CMakeLists.txt).
constexpr int kNotBuilt = 77;

// "<binary> is not built: <the two commands that build it>", the preset
// being the name of the binary's build folder.
std::string NotBuiltReason(const std::string& binary) {
  std::string folder = binary.substr(0, binary.find_last_of('/'));
  std::string preset = folder.substr(folder.find_last_of('/') + 1);
  return msglift::test::kOnThisMachine + binary +
         " is not built: cmake --preset " + preset +
         " -DBUILD_TESTING=ON && cmake --build build/" + preset;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (arg.rfind("MSGLIFT_", 0) == 0 && eq != std::string::npos)
      setenv(arg.substr(0, eq).c_str(), arg.c_str() + eq + 1, 1);
  }
  // Listing the tests needs no binary; running them does. A build that
  // asks for every binary fails without one; any other skips its cases.
  const char* binary = std::getenv("MSGLIFT_BIN");
  struct stat st;
  bool listing = ::testing::GTEST_FLAG(list_tests);
  if (!listing && (binary == nullptr || stat(binary, &st) != 0)) {
    std::string reason = NotBuiltReason(binary ? binary : "MSGLIFT_BIN");
    if (std::getenv("MSGLIFT_REQUIRE_BUILT") != nullptr) {
      std::fprintf(stderr, "blackbox_tests: %s\n", reason.c_str());
      return 1;
    }
    std::printf("blackbox_tests: Skipped\n%s\n", reason.c_str());
    return kNotBuilt;
  }
  msglift::test::ReportRunsOfFailedCases();
  return RUN_ALL_TESTS();
}
