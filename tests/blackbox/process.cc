#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace msglift::test {

namespace {

void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

// In the child, after fork: never returns.
[[noreturn]] void StartChild(const Launch& l, int in_r, int out_w, int err_w,
                             int slave) {
  setsid();
  if (slave >= 0) ioctl(slave, TIOCSCTTY, 0);
  int in = in_r >= 0 ? in_r : open("/dev/null", O_RDONLY);
  dup2(l.stdin_from_terminal && slave >= 0 ? slave : in, 0);
  dup2(l.stdout_to_terminal && slave >= 0 ? slave : out_w, 1);
  dup2(l.stderr_to_terminal && slave >= 0 ? slave : err_w, 2);
  if (l.file_size_limit >= 0) {
    struct rlimit limit = {static_cast<rlim_t>(l.file_size_limit),
                           static_cast<rlim_t>(l.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  for (const std::string& e : l.env) putenv(const_cast<char*>(e.c_str()));
  if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) _exit(126);
  std::vector<char*> argv;
  for (const std::string& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  signal(SIGPIPE, SIG_DFL);
  execv(argv[0], argv.data());
  _exit(127);
}

// What a stream keeps of a program's output: a run that writes without end
// (a loop) must fail its case, not fill the machine's memory. What comes
// beyond is read and dropped, so the program is never held up by a full
// pipe; the kept bytes end with a note of it.
constexpr size_t kKeptOutput = size_t{16} << 20;
constexpr std::string_view kDropped = "\n[output beyond 16 MiB dropped]\n";

void Drain(int& fd, std::string& into) {
  if (fd < 0) return;
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    if (into.size() < kKeptOutput) {
      into.append(buffer, static_cast<size_t>(n));
      if (into.size() >= kKeptOutput) into += kDropped;
    }
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

Process::Process(const Launch& l)
    : timeout_seconds_(l.timeout_seconds), finished_(l.finished) {
  int out[2], err[2], in[2] = {-1, -1};
  MakePipe(out);
  MakePipe(err);
  if (l.stdin_pipe) MakePipe(in);
  if (l.stdout_closed) {
    close(out[0]);
    out[0] = -1;
  }
  if (l.terminal) {
    struct winsize size = {24, 80, 0, 0};
    if (openpty(&master_fd_, &slave_fd_, nullptr, nullptr, &size) != 0)
      throw std::runtime_error("openpty");
    fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
    if (!l.typed.empty()) QueueKeys(l.typed);
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) StartChild(l, in[0], out[1], err[1], slave_fd_);
  close(out[1]);
  close(err[1]);
  if (l.stdin_pipe) close(in[0]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The slave stays open here, so the terminal outlives the program and
  // what it left unread can be counted.
  for (int fd : {out_fd_, err_fd_, master_fd_})
    if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
}

// The terminal takes typed bytes in asynchronously; their echo shows that
// they are queued, so a program started now finds them waiting.
void Process::QueueKeys(const std::string& keys) {
  Type(keys);
  struct pollfd echo = {master_fd_, POLLIN, 0};
  if (poll(&echo, 1, 10000) <= 0) throw std::runtime_error("no echo");
  Drain(master_fd_, outcome_.terminal);
}

Process::~Process() {
  if (!exited_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_fd_, err_fd_, master_fd_, slave_fd_, in_fd_})
    if (fd >= 0) close(fd);
}

void Process::Pump(int timeout_ms) {
  struct pollfd fds[3];
  int n = 0;
  for (int fd : {out_fd_, err_fd_, master_fd_})
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  if (n == 0 || poll(fds, n, timeout_ms) <= 0) return;
  Drain(out_fd_, outcome_.out);
  Drain(err_fd_, outcome_.err);
  Drain(master_fd_, outcome_.terminal);
  outcome_.ended = out_fd_ < 0 && err_fd_ < 0;
}

bool Process::Running() {
  if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

bool Process::PumpUntil(const std::function<bool(const Outcome&)>& done,
                        int timeout_ms) {
  auto end = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done(outcome_)) return true;
    if (!Running() && out_fd_ < 0 && err_fd_ < 0) return done(outcome_);
    Pump(20);
  }
  return done(outcome_);
}

void Process::Type(const std::string& keys) const {
  if (master_fd_ >= 0 && write(master_fd_, keys.data(), keys.size()) < 0)
    throw std::runtime_error("type");
}

void Process::Send(const std::string& bytes) const {
  // A program that ended fails the write rather than ending the tests.
  signal(SIGPIPE, SIG_IGN);
  if (in_fd_ < 0 || write(in_fd_, bytes.data(), bytes.size()) !=
                        static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("send");
}

void Process::CloseInput() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void Process::Signal(int signal_number) const { kill(pid_, signal_number); }

Outcome Process::Finish() {
  CloseInput();
  auto end = std::chrono::steady_clock::now() +
             std::chrono::seconds(timeout_seconds_);
  while (Running() || out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      break;
    }
    Pump(20);
    // Detached grandchildren may keep the pipes open; the program's end is
    // what counts.
    if (!Running()) {
      Pump(0);
      break;
    }
  }
  if (!exited_) {
    waitpid(pid_, &status_, 0);
    exited_ = true;
  }
  Pump(0);
  if (WIFEXITED(status_)) outcome_.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) outcome_.signal = WTERMSIG(status_);
  if (slave_fd_ >= 0) {
    // A partial line counts as unread only outside canonical mode.
    struct termios settings;
    if (tcgetattr(slave_fd_, &settings) == 0) {
      outcome_.terminal_lflag = settings.c_lflag;
      settings.c_lflag &= ~ICANON;
      tcsetattr(slave_fd_, TCSANOW, &settings);
    }
    int left = 0;
    ioctl(slave_fd_, FIONREAD, &left);
    outcome_.typed_left = static_cast<size_t>(left);
  }
  if (finished_) finished_(outcome_);
  return outcome_;
}

Outcome RunToEnd(const Launch& launch) { return Process(launch).Finish(); }

}  // namespace msglift::test
