// Process, console and desktop services on POSIX.
//
// Windows leaves its console modes as the tool set them; a terminal left
// without echo would break the user's shell, so here every terminal setting
// is put back on every way out.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/select.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __FreeBSD__
#include <sys/param.h>  // __FreeBSD_version
#endif

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cp850.h"
#include "platform/host.h"

// Declared by glibc's <unistd.h> (for _GNU_SOURCE), by no header on macOS
// and FreeBSD.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace msglift::host {

namespace {

// A terminal whose settings the run changed, and what they were.
struct SavedTerminal {
  int fd = -1;
  struct termios settings;
};

SavedTerminal g_input;     // standard input, for the whole run
SavedTerminal g_key_wait;  // the controlling terminal, during WaitKey

// How console lines reach standard output.
enum class Display { kBytes, kUtf8Terminal, kOtherTerminal };
Display g_display = Display::kBytes;

// Read by the signal handler, which may run between any two instructions.
std::atomic<void (*)(bool)> g_undo{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free,
              "a signal handler may read only a lock-free atomic");
int g_holds = 0;              // HoldEarlyEnd nesting
sigset_t g_unheld_mask;       // the signal mask before the outermost hold

void Restore(SavedTerminal& saved) {
  if (saved.fd >= 0) tcsetattr(saved.fd, TCSANOW, &saved.settings);
}

// A run in the background must neither change the terminal under the
// foreground job nor stop on SIGTTOU or SIGTTIN trying to.
bool InForeground(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// Key by key, no echo, and Ctrl+C, Ctrl+Z, Ctrl+S as ordinary keys. The
// descriptor is saved before the change, so that a signal arriving during
// or right after it finds the settings to put back.
bool MakeRaw(int fd, SavedTerminal& saved) {
  struct termios raw;
  if (!InForeground(fd) || tcgetattr(fd, &raw) != 0) return false;
  saved.settings = raw;
  saved.fd = fd;
  raw.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSANOW keeps keys typed earlier in the queue.
  if (tcsetattr(fd, TCSANOW, &raw) == 0) return true;
  saved.fd = -1;
  return false;
}

// The signals that the program's own fault raises (glibc's program error
// signals, and an abort); another process may send one too, which is
// then taken for a fault all the same.
bool IsFault(int signal_number) {
  return signal_number == SIGSEGV || signal_number == SIGBUS ||
         signal_number == SIGILL || signal_number == SIGFPE ||
         signal_number == SIGABRT || signal_number == SIGTRAP ||
         signal_number == SIGSYS;
}

// Undoes the hand-off, puts the terminal back, then lets the signal do
// what it would have done. All other signals wait meanwhile (sa_mask).
void OnTerminatingSignal(int signal_number) {
  if (void (*undo)(bool) = g_undo.load()) undo(IsFault(signal_number));
  Restore(g_key_wait);
  Restore(g_input);
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal_number);  // not reached
}

// The signals whose default action ends the process, by that action
// (signal(7)): Term ends it, Core ends it and dumps core (SIGQUIT, a fault,
// a limit). SIGINFO (Ctrl+T on macOS and the BSDs) is in neither: its default
// only asks for a status line, so it must never end a copy.
constexpr int kTermSignals[] = {
    SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
    SIGVTALRM, SIGPROF,
#ifdef __linux__
    // Elsewhere SIGIO (SIGPOLL) and SIGPWR, where they exist, are ignored
    // by default.
    SIGPOLL, SIGSTKFLT, SIGPWR,
#endif
};
constexpr int kCoreSignals[] = {
    SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGQUIT, SIGSYS,
    SIGXCPU, SIGXFSZ,
#ifdef SIGEMT
    SIGEMT,
#endif
};

// Installs the handler for `s` unless the host started the tool with it
// ignored (nohup, a closed pipe ignored on purpose): that choice stands.
// One call a signal, since every run pays for them: the handler goes in,
// and out again where the signal was ignored.
void CatchUnlessIgnored(int s, const struct sigaction& action) {
  struct sigaction previous;
  if (sigaction(s, &action, &previous) != 0) return;
  if (previous.sa_handler != SIG_DFL) sigaction(s, &previous, nullptr);
}

// Every signal that would end the run and can be caught, the real-time
// ones included. All signals wait meanwhile, so none meets a handler it
// was not meant for; one ignored and pending is dropped as its setting
// returns.
void CatchTerminatingSignals() {
  struct sigaction action = {};
  action.sa_handler = OnTerminatingSignal;
  sigfillset(&action.sa_mask);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &action.sa_mask, &before);
  for (int s : kTermSignals) CatchUnlessIgnored(s, action);
  for (int s : kCoreSignals) CatchUnlessIgnored(s, action);
#ifdef SIGRTMIN
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) CatchUnlessIgnored(s, action);
#endif
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Files and pipes get the exact bytes; a terminal gets what a Windows
// console would show.
Display DisplayOfStdout() {
  if (isatty(STDOUT_FILENO) == 0) return Display::kBytes;
  if (std::setlocale(LC_CTYPE, "") != nullptr &&
      std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
    return Display::kUtf8Terminal;
  return Display::kOtherTerminal;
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

// A name beginning with "-" must never be taken for an option.
std::string Absolute(const char* path) {
  if (path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  std::string whole = std::string(cwd ? cwd : ".") + "/" + path;
  std::free(cwd);
  return whole;
}

// Where the system closes every descriptor above 2 in the child itself.
#if (defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)) || \
    (defined(__FreeBSD__) && __FreeBSD_version >= 1301000)
#define MSGLIFT_SPAWN_CLOSEFROM 1
#endif

// Marks every descriptor above 2 close-on-exec, so that the opener does not
// inherit what the host left open, where the spawn cannot close them. The
// flag belongs to this process's descriptor, not to the host's. /dev/fd
// lists the open ones where the system has it; elsewhere every number
// below the descriptor limit is tried. Compiled in every build, so that a
// change that breaks it fails here too.
[[maybe_unused]] void CloseOnExecAboveStandard() {
  auto mark = [](int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  if (DIR* listing = opendir("/dev/fd")) {
    while (const struct dirent* entry = readdir(listing)) {
      int fd = std::atoi(entry->d_name);
      if (fd > STDERR_FILENO && fd != dirfd(listing)) mark(fd);
    }
    closedir(listing);
    return;
  }
  struct rlimit limit;
  rlim_t bound = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  if (bound > 65536) bound = 65536;
  for (int fd = STDERR_FILENO + 1; fd < static_cast<int>(bound); ++fd) mark(fd);
}

// The spawn set-up of StartDetached, each step checked: the first error
// stands.
int DetachedSetup(posix_spawnattr_t& attributes,
                  posix_spawn_file_actions_t& actions) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int error = posix_spawnattr_setsigdefault(&attributes, &all);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0)
    error = posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                         POSIX_SPAWN_SETSIGMASK);
  if (error == 0)
    error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                             "/dev/null", O_RDWR, 0);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO})
    if (error == 0)
      error = posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, fd);
#ifdef MSGLIFT_SPAWN_CLOSEFROM
  // Descriptors the host left open without close-on-exec stay here.
  if (error == 0)
    error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
  CloseOnExecAboveStandard();
#endif
  return error;
}

// Runs `program`, found on PATH, with one argument in a session of its
// own: default signal dispositions, no blocked signals, and nothing open
// but /dev/null on descriptors 0 to 2. 0 when it could not be started.
pid_t StartDetached(const char* program, const std::string& argument) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attributes) != 0) return 0;
  pid_t child = 0;
  if (posix_spawn_file_actions_init(&actions) == 0) {
    char* argv[] = {const_cast<char*>(program),
                    const_cast<char*>(argument.c_str()), nullptr};
    if (DetachedSetup(attributes, actions) != 0 ||
        posix_spawnp(&child, program, &actions, &attributes, argv, environ) != 0)
      child = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawnattr_destroy(&attributes);
  return child;
}

// Only to cut the wait below short: the child's end is read by waitpid.
void OnChildEnded(int) {}

// SIGCHLD gets a handler and waits (blocked) until the wait lets it in;
// also for a host that ignores it, which would have the child's end go
// unseen. The opener itself starts with no signal blocked.
void CatchChildEnd() {
  struct sigaction action = {};
  action.sa_handler = OnChildEnded;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
}

struct timespec Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// `limit` less the time since `start`; false once nothing is left.
bool Remaining(const struct timespec& start, const struct timespec& limit,
               struct timespec* left) {
  struct timespec now = Now();
  long long nanos = (limit.tv_sec - (now.tv_sec - start.tv_sec)) * 1000000000LL +
                    (limit.tv_nsec - (now.tv_nsec - start.tv_nsec));
  if (nanos <= 0) return false;
  left->tv_sec = static_cast<time_t>(nanos / 1000000000LL);
  left->tv_nsec = static_cast<long>(nanos % 1000000000LL);
  return true;
}

// Whether the opener `child` ended unsuccessfully within `limit`, woken by
// its SIGCHLD (CatchChildEnd before it started). One still running then is
// showing the file (a reader in the foreground) and is left to run; the
// tool ends right after, and the system reaps it, as it reaps one that
// ends between the last look and the tool's end.
bool FailedWithin(pid_t child, const struct timespec& limit) {
  const struct timespec start = Now();
  sigset_t waiting;
  sigprocmask(SIG_SETMASK, nullptr, &waiting);
  sigdelset(&waiting, SIGCHLD);
  struct timespec left = limit;
  do {
    int status = 0;
    pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child)
      return !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (ended < 0 && errno != EINTR) return false;
    pselect(0, nullptr, nullptr, nullptr, &left, &waiting);
  } while (Remaining(start, limit, &left));
  return false;
}

}  // namespace

void ConsoleSetup() {
  // A closed pipe must not end the run, nor a lease broken by another
  // process's open, nor a file-size limit: the write fails instead.
  for (int s : {SIGPIPE, SIGIO, SIGXFSZ}) signal(s, SIG_IGN);
  CatchTerminatingSignals();
  if (isatty(STDIN_FILENO) != 0) MakeRaw(STDIN_FILENO, g_input);
  g_display = DisplayOfStdout();
}

CommandLine ProcessCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line.text += ' ';
    line.text += argv[i];
  }
  return line;
}

void WriteOut(std::string_view bytes) {
  if (g_display == Display::kBytes)
    return WriteAll(STDOUT_FILENO, bytes.data(), bytes.size());
  std::string shown = g_display == Display::kUtf8Terminal
                          ? Cp850ToUtf8(bytes)
                          : MaskControls(bytes);
  WriteAll(STDOUT_FILENO, shown.data(), shown.size());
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

bool DesktopAlsoRuns(std::string_view ending) {
  return ending == ".desktop" || ending == ".sh";
}

// The opener takes the absolute path, whatever its length.
size_t DesktopPathLength(const char* path) { return std::strlen(path); }

bool OpenWithDesktop(const char* path) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  CatchChildEnd();
  pid_t child = StartDetached(opener, Absolute(path));
  return child > 0 && !FailedWithin(child, {1, 0});
}

// The opener is started here, by this run itself.
void SetDesktopWait(long long) {}
void ServeDesktopRequest(const Text&, bool (*)(const Text&)) {}

void OnEarlyEnd(void (*undo)(bool fault)) { g_undo.store(undo); }

void BeginWrite() {}
void EndWrite() {}

long long Milliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepFor(int milliseconds) {
  struct timespec wait = {milliseconds / 1000,
                          (milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// The signals caught wait while held: blocked, and delivered on release.
void HoldEarlyEnd() {
  if (g_holds++ > 0) return;
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &g_unheld_mask);
}

void ReleaseEarlyEnd() {
  if (--g_holds > 0) return;
  sigprocmask(SIG_SETMASK, &g_unheld_mask, nullptr);
}

void EndProcess(int code) {
  Restore(g_input);
  std::exit(code);
}

Stamp UniqueStamp() {
  Stamp stamp;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  stamp.seconds = static_cast<int64_t>(now.tv_sec);
  stamp.microseconds = static_cast<int32_t>(now.tv_nsec / 1000);
  stamp.process = static_cast<uint64_t>(getpid());
  // Without the system's random bytes, the clock's nanoseconds still tell
  // two runs apart that share the microsecond.
  if (getentropy(&stamp.tiebreak, sizeof stamp.tiebreak) != 0)
    stamp.tiebreak = static_cast<uint64_t>(now.tv_nsec);
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) stamp.host = name;
  return stamp;
}

}  // namespace msglift::host
