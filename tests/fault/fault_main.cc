// msglift with a file system that fails one chosen call. MSGLIFT_FAIL names
// the call and its number, e.g. "write:2" fails the second write.
#include <cstdlib>
#include <string>

#include "failing_file_system.h"
#include "front/startup.h"

int main(int argc, char** argv) {
  const char* spec = std::getenv("MSGLIFT_FAIL");
  std::string op = spec ? spec : "";
  int nth = 1;
  if (size_t colon = op.find(':'); colon != std::string::npos) {
    nth = std::atoi(op.c_str() + colon + 1);
    op.resize(colon);
  }
  static msglift::test::FailingFileSystem files(op, nth);
  msglift::SetFileSystem(&files);
  msglift::RunProcess(argc, argv);
}
