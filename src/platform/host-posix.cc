// Process, console and desktop services on POSIX.
//
// Windows leaves its console modes as the tool set them; a terminal left
// without echo would break the user's shell, so here every terminal setting
// is put back on every way out.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cp850.h"
#include "platform/host.h"

namespace msglift::host {

namespace {

// A terminal whose settings the run changed, and what they were.
struct SavedTerminal {
  int fd = -1;
  struct termios settings;
};

SavedTerminal g_input;     // standard input, for the whole run
SavedTerminal g_key_wait;  // the controlling terminal, during WaitKey
bool g_show_cp850 = false;

void Restore(SavedTerminal& saved) {
  if (saved.fd >= 0) tcsetattr(saved.fd, TCSANOW, &saved.settings);
}

// A run in the background must neither change the terminal under the
// foreground job nor stop on SIGTTOU or SIGTTIN trying to.
bool InForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// Key by key, no echo, and Ctrl+C, Ctrl+Z, Ctrl+S as ordinary keys.
bool MakeRaw(int fd, SavedTerminal& saved) {
  struct termios raw;
  if (!InForeground(fd) || tcgetattr(fd, &raw) != 0) return false;
  saved.settings = raw;
  raw.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSANOW keeps keys typed earlier in the queue.
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return false;
  saved.fd = fd;
  return true;
}

void OnTerminatingSignal(int signal_number) {
  Restore(g_key_wait);
  Restore(g_input);
  std::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void CatchTerminatingSignals() {
  struct sigaction action = {};
  action.sa_handler = OnTerminatingSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(s, &action, nullptr);
}

bool TerminalSpeaksUtf8() {
  if (isatty(STDOUT_FILENO) == 0 || std::setlocale(LC_CTYPE, "") == nullptr)
    return false;
  return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int OpenTerminal(int flags) {
  return open("/dev/tty", flags | O_NOCTTY | O_CLOEXEC);
}

// The rest of a key that sends several bytes (an escape sequence, a UTF-8
// character) arrives at once; take it too so nothing leaks to the shell.
void DrainKey(int fd) {
  char rest[64];
  struct pollfd ready = {fd, POLLIN, 0};
  while (poll(&ready, 1, 30) > 0 && read(fd, rest, sizeof rest) > 0) {
  }
}

std::string FindOnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// A name beginning with "-" must never be taken for an option.
std::string Absolute(const char* path) {
  if (path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  std::string whole = std::string(cwd ? cwd : ".") + "/" + path;
  std::free(cwd);
  return whole;
}

// Runs `program` with one argument in a session of its own, detached from
// this process's terminal and output; leaves no zombie behind.
void StartDetached(const std::string& program, const std::string& argument) {
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
    char* argv[] = {const_cast<char*>(program.c_str()),
                    const_cast<char*>(argument.c_str()), nullptr};
    execv(program.c_str(), argv);
    _exit(127);
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void SetupConsole() {
  // A closed pipe must not end the run.
  std::signal(SIGPIPE, SIG_IGN);
  CatchTerminatingSignals();
  if (isatty(STDIN_FILENO) != 0) MakeRaw(STDIN_FILENO, g_input);
  g_show_cp850 = TerminalSpeaksUtf8();
}

Text ProcessCommandTail(int argc, char** argv) {
  Text tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

void WriteOut(std::string_view bytes) {
  if (g_show_cp850) {
    std::string shown = Cp850ToUtf8(bytes);
    WriteAll(STDOUT_FILENO, shown.data(), shown.size());
  } else {
    WriteAll(STDOUT_FILENO, bytes.data(), bytes.size());
  }
}

void Beep() {
  int fd = OpenTerminal(O_WRONLY);
  if (fd < 0) return;
  WriteAll(fd, "\a", 1);
  close(fd);
}

void WaitKey() {
  int fd = OpenTerminal(O_RDWR);
  if (fd < 0) return;
  if (MakeRaw(fd, g_key_wait)) {
    char key;
    ssize_t n;
    do {
      n = read(fd, &key, 1);
    } while (n < 0 && errno == EINTR);
    if (n > 0) DrainKey(fd);
    Restore(g_key_wait);
    g_key_wait.fd = -1;
  }
  close(fd);
}

void OpenWithDesktop(const char* path) {
#ifdef __APPLE__
  std::string opener = FindOnPath("open");
#else
  std::string opener = FindOnPath("xdg-open");
#endif
  if (!opener.empty()) StartDetached(opener, Absolute(path));
}

void EndProcess(int code) {
  Restore(g_input);
  std::exit(code);
}

}  // namespace msglift::host
