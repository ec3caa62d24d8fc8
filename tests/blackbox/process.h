// Runs a program the way the host would: in a folder of its own, with its
// own environment, and optionally on a pseudo-terminal that is its
// controlling terminal (standard output and error stay pipes unless asked,
// so the terminal shows only what the program sends there: beeps, echoes).
#ifndef MSGLIFT_TESTS_BLACKBOX_PROCESS_H_
#define MSGLIFT_TESTS_BLACKBOX_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace msglift::test {

struct Outcome {
  std::string out;       // standard output
  std::string err;       // standard error
  std::string terminal;  // what reached the terminal
  int exit_code = -1;    // -1 when killed by a signal or the timeout
  int signal = 0;
  size_t typed_left = 0;  // queued bytes the program did not read
  unsigned long terminal_lflag = 0;  // the terminal's local modes at the end
  // Standard output and error have both reached their end: no process
  // holds them any more, the program's children included.
  bool ended = false;
};

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE, added to this process's
  std::string cwd;
  bool stdout_to_terminal = false;
  bool stdin_from_terminal = false;
  bool stderr_to_terminal = false;
  bool stdout_closed = false;  // a pipe whose reader is gone
  bool stdin_pipe = false;     // a pipe that Send() writes to
  bool terminal = false;   // a pty as controlling terminal
  std::string typed;       // queued on the terminal before the start
  long file_size_limit = -1;
  int timeout_seconds = 60;
  // Called with everything collected once Finish() has it.
  std::function<void(const Outcome&)> finished;
};

class Process {
 public:
  explicit Process(const Launch& launch);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Collects output until `done` holds for it (or the program ends, or the
  // timeout passes); true when `done` held.
  bool PumpUntil(const std::function<bool(const Outcome&)>& done,
                 int timeout_ms);
  bool Running();
  // Collects the output that has come, without waiting: a loop that
  // watches a run closely keeps its pipes from filling up.
  void Collect() { Pump(0); }
  void Type(const std::string& keys) const;
  // Writes to the standard input of a run started with `stdin_pipe`;
  // CloseInput() ends that input.
  void Send(const std::string& bytes) const;
  void CloseInput();
  void Signal(int signal_number) const;
  pid_t pid() const { return pid_; }
  // Waits for the end and returns everything collected.
  Outcome Finish();

 private:
  void Pump(int timeout_ms);
  void QueueKeys(const std::string& keys);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, master_fd_ = -1, slave_fd_ = -1, in_fd_ = -1;
  int timeout_seconds_;
  std::function<void(const Outcome&)> finished_;
  bool exited_ = false;
  int status_ = 0;
  Outcome outcome_;
};

Outcome RunToEnd(const Launch& launch);

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_BLACKBOX_PROCESS_H_
