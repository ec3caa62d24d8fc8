// Arguments of the form MSGLIFT_NAME=value name the binaries under test;
// they are handed on as environment, which the programs started from here
// (the Wine runner among them) inherit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (arg.rfind("MSGLIFT_", 0) == 0 && eq != std::string::npos)
      setenv(arg.substr(0, eq).c_str(), arg.c_str() + eq + 1, 1);
  }
  // Listing the tests needs no binary; running them does.
  const char* binary = std::getenv("MSGLIFT_BIN");
  struct stat st;
  bool listing = ::testing::GTEST_FLAG(list_tests);
  if (!listing && (binary == nullptr || stat(binary, &st) != 0)) {
    std::fprintf(stderr,
                 "blackbox_tests: %s is not built. Build it first (its "
                 "preset: cmake --preset <name> && cmake --build "
                 "build/<name>), or leave it out of MSGLIFT_WINDOWS_BUILDS.\n",
                 binary ? binary : "MSGLIFT_BIN");
    return 1;
  }
  return RUN_ALL_TESTS();
}
