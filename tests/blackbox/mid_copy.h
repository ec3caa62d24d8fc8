// A run stopped in the middle of its copy at a known write, on every
// target, and the system calls of a native run as strace wrote them.
#ifndef MSGLIFT_TESTS_BLACKBOX_MID_COPY_H_
#define MSGLIFT_TESTS_BLACKBOX_MID_COPY_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "target.h"

namespace msglift::test {

// One system call of a trace strace wrote with -y (each descriptor with
// the path of its file).
struct TracedCall {
  std::string name;  // "write", "openat", ...
  std::string line;
  // How many calls of this name the run had made up to this one, itself
  // included: the number strace's injection counts (when=).
  int ordinal = 0;
  // The file of the descriptor the call's first argument is, and of the
  // one it returned; empty where there is none.
  std::string file, returned;
};

std::vector<TracedCall> CallsOf(const std::string& trace);

// Where a copy is stopped: once `writes` writes to `file` are made, before
// the next one. `file` is a name in the work folder, or a folder there
// whose files all count (a Maildir's "md/tmp"), or a link to the file.
struct MidCopy {
  std::string tail;  // the run's command tail
  std::string file;
  int writes = 1;
};

// A run whose program is stopped (SIGSTOP) mid-copy.
class StoppedRun {
 public:
  StoppedRun(std::unique_ptr<Process> run, pid_t program)
      : run_(std::move(run)), program_(program) {}
  // The program's own process: under Wine the Unix process of msglift.exe,
  // natively the program the target started.
  pid_t pid() const { return program_; }
  void Signal(int signal_number) const;
  // Lets the program go on (SIGCONT) and waits for the end of the run.
  Outcome Finish();
  // The run, for a case that goes on driving it itself.
  std::unique_ptr<Process> Release() { return std::move(run_); }

 private:
  std::unique_ptr<Process> run_;
  pid_t program_;
};

// Starts a run of `by` and stops it at `at`; `prepare` puts the work
// folder as the run must find it, and is called before every start.
// Natively the fault binary stops itself (SIGSTOP) before that very write
// (its "stop"), untraced, so a signal the case sends meets it as it meets
// any run; a run that is not stopped there fails the case. Under Wine,
// where a Windows program cannot stop itself so, the fault binary holds
// the next write back for two seconds (its "stall") and says so, and the
// program is stopped within them: tried three times, and none when every
// try missed the stall (a machine too slow for it; kNotStoppedInTime).
std::unique_ptr<StoppedRun> StopMidCopy(const Target& by, const Sandbox& box,
                                        const MidCopy& at,
                                        const std::function<void()>& prepare);

// A run stopped as StopMidCopy stops it, sent `signal_number` there and let
// go on: its outcome. Under Wine a signal reaches the program as a Ctrl+C
// event on a thread of its own, which a busy machine may start only once
// the copy is through: a run that then ended as usual (exit status 0) is
// tried again, three times in all (a SIGKILL comes at once). None when no try was stopped, or when
// every one got its event too late (kNotStoppedInTime).
std::optional<Outcome> SignalMidCopy(const Target& by, const Sandbox& box,
                                     const MidCopy& at,
                                     const std::function<void()>& prepare,
                                     int signal_number);

// The skip reason of a Wine case whose run StopMidCopy or SignalMidCopy
// could not catch mid-copy.
inline const std::string kNotStoppedInTime =
    std::string(kOnThisMachine) +
    "no run was stopped within the fault binary's two-second stall before "
    "a write, or none got its Ctrl+C event before the copy was through";

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_BLACKBOX_MID_COPY_H_
