// msglift with a file system that fails one chosen call. MSGLIFT_FAIL names
// the call, its file if any, and its number: "write:2" fails the second
// write, "write:mbox:2" the second write to mbox, and "sys.identify:2" the
// second system call of that name underneath the interface (see
// FailSystemCall). Several, separated by commas ("stall:mbox:3,
// stall:mbox:6"), each take their own call. MSGLIFT_WAIT_MS, when set, is
// how long NS waits for a mailbox held elsewhere, for the tests that only
// need to see the wait end; MSGLIFT_DESKTOP_WAIT_MS how long OE waits under
// Wine for the run it started apart to make the desktop's request. That run
// inherits the environment but fails nothing: the fault is the run's that a
// case started, but for "hang" (MSGLIFT_FAIL=hang:1), which makes the run
// apart hang at its start for good, as a start of Wine can.
#include <cstdlib>
#include <deque>
#include <string>

#include "failing_file_system.h"
#include "front/startup.h"
#include "handoff/deliver.h"
#include "platform/host.h"

namespace {

// The file system that fails `spec` ("op:file:nth", "op:nth") and passes
// every other call to `to`; none for a "sys." spec, which the platform's
// own file system takes.
msglift::FileSystem* Failing(const std::string& spec, msglift::FileSystem& to) {
  static std::deque<msglift::test::FailingFileSystem> layers;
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
    return &to;
  }
  return &layers.emplace_back(spec, op, file, nth, to);
}

}  // namespace

int main(int argc, char** argv) {
  const bool apart = argc > 1 && std::string(argv[1]) == "<desktop-request>";
  const char* given = std::getenv("MSGLIFT_FAIL");
  if (apart && given != nullptr && std::string(given).rfind("hang:", 0) == 0)
    for (;;) msglift::host::SleepFor(1000);
  std::string specs = given != nullptr && !apart ? given : "";
  msglift::FileSystem* files = &msglift::HostFileSystem();
  // The last spec lies nearest to the host, the first on top.
  do {
    size_t comma = specs.rfind(',');
    std::string spec = comma == std::string::npos ? specs : specs.substr(comma + 1);
    files = Failing(spec, *files);
    specs.resize(comma == std::string::npos ? 0 : comma);
  } while (!specs.empty());
  if (const char* wait = std::getenv("MSGLIFT_WAIT_MS"))
    msglift::SetMailboxWait(std::atoll(wait));
  if (const char* wait = std::getenv("MSGLIFT_DESKTOP_WAIT_MS"))
    msglift::host::SetDesktopWait(std::atoll(wait));
  msglift::SetFileSystem(files);
  msglift::RunProcess(argc, argv);
}
