// msglift with a file system that fails one chosen call. MSGLIFT_FAIL names
// the call and its number, e.g. "write:2" fails the second write, and
// "sys.identify:2" the second system call of that name underneath the
// interface (see FailSystemCall). MSGLIFT_WAIT_MS, when set, is how long
// NS waits for a mailbox held elsewhere, for the tests that only need to
// see the wait end.
#include <cstdlib>
#include <string>

#include "failing_file_system.h"
#include "front/startup.h"
#include "handoff/deliver.h"

int main(int argc, char** argv) {
  const char* spec = std::getenv("MSGLIFT_FAIL");
  std::string op = spec ? spec : "";
  int nth = 1;
  if (size_t colon = op.find(':'); colon != std::string::npos) {
    nth = std::atoi(op.c_str() + colon + 1);
    op.resize(colon);
  }
  if (op.rfind("sys.", 0) == 0) {
    msglift::FailSystemCall(op.c_str() + 4, nth);
    op.clear();
  }
  if (const char* wait = std::getenv("MSGLIFT_WAIT_MS"))
    msglift::SetMailboxWait(std::atoll(wait));
  static msglift::test::FailingFileSystem files(op, nth);
  msglift::SetFileSystem(&files);
  msglift::RunProcess(argc, argv);
}
