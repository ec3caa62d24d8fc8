// The desktop on POSIX: the opener (xdg-open; macOS's open) started
// detached and clean on the file's absolute path, its failure waited for a
// second at most.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __FreeBSD__
#include <sys/param.h>  // __FreeBSD_version
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host.h"

// Declared by glibc's <unistd.h> (for _GNU_SOURCE), by no header on macOS
// and FreeBSD.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace msglift::host {

namespace {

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

}  // namespace msglift::host
