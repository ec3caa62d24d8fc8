// The binary under test, native or Windows under Wine, and how each shows
// what a run did: its lines, its beeps, its key wait, its shell requests.
#ifndef MSGLIFT_TESTS_BLACKBOX_TARGET_H_
#define MSGLIFT_TESTS_BLACKBOX_TARGET_H_

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace msglift::test {

// A case's folders: `work` is the current folder of the run; the rest of
// the temporary folder holds what the tests keep beside it, among them the
// state folder that every program the case starts is given
// (XDG_STATE_HOME), where a run keeps a journal that cannot lie beside its
// mailbox.
class Sandbox : public TempDir {
 public:
  Sandbox();
  std::string work() const { return root() + "/work"; }
  // Where the runs' journals in the state folder lie.
  std::string journals() const { return root() + "/state/msglift"; }
  // A path below `work`, written with "/".
  std::string Path(const std::string& name) const { return work() + "/" + name; }
};

struct RunOptions {
  std::string fail;         // the fault seam's MSGLIFT_FAIL, if any
  // The fault binary's wait for a held mailbox (MSGLIFT_WAIT_MS), for a
  // case that only needs to see the wait end, or a crowd's longer one; -1:
  // the tool's own 10 s.
  int wait_ms = -1;
  // The fault binary's wait under Wine for the run it starts apart to make
  // the desktop's request (MSGLIFT_DESKTOP_WAIT_MS); -1: the tool's own.
  int desktop_wait_ms = -1;
  long file_size_limit = -1;
  bool terminal = false;    // interactive: nothing typed in advance
  bool stdout_to_terminal = false;
  bool stdin_from_terminal = false;
  bool stdout_closed = false;
  bool opener = true;       // POSIX: an xdg-open on PATH
  std::vector<std::string> env;
  // A command the run is started under, its arguments first (`unshare`
  // with its options); none when empty. Under Wine the prefix's server is
  // started before, outside it, and never inherits it.
  std::vector<std::string> under;
};

struct Result {
  Outcome outcome;
  int beeps = 0;
  bool waited = false;               // a key was taken from the keyboard
  // Shell requests, relative to the work folder where they lie in it.
  // Under Wine another run of the program makes them, started apart, and
  // each is known by the file its reader was given (or kNotShownApart).
  std::vector<std::string> opened = {};
  // What the reader the desktop started was given, relative to the work
  // folder where it lies in it.
  std::vector<std::string> shown = {};
  // Windows: the program's own calls of COM and the shell, in order, as
  // "CoInitializeEx(0,6)", "ShellExecuteA", "CoUninitialize"; under Wine
  // "__wine_unix_spawnvp", the start of the run that makes the request.
  std::vector<std::string> desktop_calls = {};
};

// Runs made one after another in one sandbox that share what starting a
// run costs: under Wine one start of Wine and of the launcher, which then
// starts each run in turn. Of the options only `fail` and `wait_ms` count,
// and of a run only its output and exit code are seen.
class RunSeries {
 public:
  virtual ~RunSeries() = default;
  virtual Outcome Run(const std::string& tail, const RunOptions& options) = 0;
};

class Target {
 public:
  virtual ~Target() = default;
  virtual std::string name() const = 0;
  virtual bool windows() const = 0;
  // Starts a run with `tail` as its command tail.
  virtual std::unique_ptr<Process> Start(const Sandbox& box,
                                         const std::string& tail,
                                         const RunOptions& options) const = 0;
  // What a finished run did.
  virtual Result Read(const Sandbox& box, const Outcome& outcome) const = 0;
  // Waits, within reason, until `expected` shell requests have reached the
  // reader.
  virtual void AwaitOpened(const Sandbox& box, Result& result,
                           size_t expected) const = 0;
  // The process of the tool itself in a run started by Start(), which under
  // Wine is not the process started: 0 when it is not (or no longer) there.
  virtual pid_t ProgramPid(const Sandbox& box, const Process& run) const = 0;
  // Another process holding `path` open without sharing, until destroyed.
  // On POSIX it merely has the file open, as a reader showing it does.
  virtual std::unique_ptr<Process> Hold(const Sandbox& box,
                                        const std::string& path,
                                        bool share_delete = false) const = 0;
  // Another process holding the mailbox `path` as a program that changes
  // it does, until destroyed: on Windows open without sharing (Hold), on
  // POSIX locked by util-linux's flock.
  virtual std::unique_ptr<Process> HoldLocked(const Sandbox& box,
                                              const std::string& path) const = 0;

  // Whether the desktop can open `path`, relative to the work folder, at
  // all: the Windows shell opens no file whose full path is too long for
  // MAX_PATH.
  virtual bool ShellOpens(const Sandbox& box, const std::string& path) const = 0;

  // The 8.3 alias the system gave the entry `name` of the work folder;
  // empty where there are none.
  virtual std::string ShortName(const Sandbox& box,
                                const std::string& name) const = 0;

  // The path separator of the tool's platform.
  virtual char separator() const = 0;
  virtual bool names_ignore_case() const = 0;
  // Whether a read-only file refuses writes to this user.
  virtual bool read_only_holds() const = 0;

  Result Run(const Sandbox& box, const std::string& tail,
             const RunOptions& options = {}) const;
  // A series of runs in `box`, which must outlive it.
  virtual std::unique_ptr<RunSeries> StartSeries(const Sandbox& box) const;
};

// A file's bytes; empty when it cannot be read.
std::string ReadAll(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Console lines as the tool writes them: each followed by CR LF.
std::string Lines(std::initializer_list<std::string> lines);

// A wait for a held mailbox that still tries it several times.
inline constexpr int kShortWaitMs = 300;
// The wait of a run in a crowd of deliveries at once: a slow machine (two
// cores, a slow disk) can keep one waiting past the tool's own 10 s,
// which its own cases test; a crowd tests that every message goes in
// whole. Below the 60 s a test process may take.
inline constexpr int kCrowdWaitMs = 40000;

// What a request that another run of msglift.exe made under Wine, and
// whose reader was not started, is in Result::opened: its file shows only
// as the reader's.
inline const std::string kNotShownApart = "(asked apart; not shown)";

inline const std::string kBusy =
    "Eine Scrivetone-Instanz von Outlook Express ist bereits aktiv!";

// The line of an NS run that left `mailbox` as it was.
inline std::string MailboxLine(const std::string& mailbox) {
  return "Die Mailbox " + mailbox + " konnte nicht beschrieben werden!";
}

// A file's size; -1 when it is missing.
long long SizeOf(const std::string& path);

// Chosen by the environment that CTest sets (see tests/CMakeLists.txt).
const Target& TheTarget();
// The binary under test as its cases are named and labelled ("native",
// "native32", "windows", "windows32-winxp"; MSGLIFT_BINARY); empty when
// the run was given none.
std::string BinaryName();

// A user a case runs the native program as: its ids and its supplementary
// groups (none: every other one dropped). Such a user needs no entry in
// the system's user list.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
// The native program (MSGLIFT_BIN, MSGLIFT_FAULT_BIN) run as `user`: the
// binaries copied into `box`, where the user may run them (the build tree
// may lie in a folder only root may enter), each run started under
// setpriv, with a state folder of the user's own (StateOf: its journals).
// Null when the user could not be given a home; root only.
std::unique_ptr<Target> NativeTargetAs(const Sandbox& box, const User& user);
std::string StateOf(const Sandbox& box, const User& user);

// The other builds a Windows case may run beside the target: the native
// program (MSGLIFT_NATIVE_BIN, its fault binary MSGLIFT_NATIVE_FAULT_BIN),
// and the other Windows build in its own
// Wine prefix (MSGLIFT_PARTNER_BUILD names its build folder); null when
// the run was given none.
const Target* NativeBuild();
const Target* PartnerBuild();

// From now on every run of a case that fails is printed after it: its
// exit status, its output and its standard error (Wine's own lines, not
// the call traces).
void ReportRunsOfFailedCases();
// Keeps the run of `launch`, which a case starts itself rather than
// through a Target (a run under strace), for that report, as `started`.
void KeepForTheReport(Launch& launch, const std::string& started);

// Whether the fault seam's chosen calls (RunOptions::fail, each of them
// where it names several) came in the run:
// the seam says so on standard error. A case whose run must meet its
// fault checks this, so that a fault the program no longer reaches (the
// calls came to be made in another order) fails it rather than letting it
// pass having tested nothing.
bool FaultReached(const Outcome& outcome, const std::string& fail);

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_BLACKBOX_TARGET_H_
