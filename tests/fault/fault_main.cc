// msglift with a file system that fails one chosen call. MSGLIFT_FAIL names
// the call, its file if any, and its number: "write:2" fails the second
// write, "write:mbox:2" the second write to mbox, and "sys.identify:2" the
// second system call of that name underneath the interface (see
// FailSystemCall). MSGLIFT_WAIT_MS, when set, is how long NS waits for a
// mailbox held elsewhere, for the tests that only need to see the wait end.
#include <cstdlib>
#include <string>

#include "failing_file_system.h"
#include "front/startup.h"
#include "handoff/deliver.h"

int main(int argc, char** argv) {
  const char* given = std::getenv("MSGLIFT_FAIL");
  const std::string spec = given ? given : "";
  std::string op = spec, file;
  int nth = 1;
  if (size_t last = op.rfind(':'); last != std::string::npos) {
    nth = std::atoi(op.c_str() + last + 1);
    op.resize(last);
    if (size_t first = op.find(':'); first != std::string::npos) {
      file = op.substr(first + 1);
      op.resize(first);
    }
  }
  if (op.rfind("sys.", 0) == 0) {
    msglift::FailSystemCall(op.c_str() + 4, nth);
    op.clear();
  }
  if (const char* wait = std::getenv("MSGLIFT_WAIT_MS"))
    msglift::SetMailboxWait(std::atoll(wait));
  static msglift::test::FailingFileSystem files(spec, op, file, nth);
  msglift::SetFileSystem(&files);
  msglift::RunProcess(argc, argv);
}
