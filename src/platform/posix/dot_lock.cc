// Dot locks beside a mailbox on POSIX: liblockfile makes and removes
// them, as Debian's mail programs take them; another program's is judged
// by the rules every file system shares (platform/dot_lock.h) first, and
// broken once stale, since liblockfile would keep a lock with a running pid
// however old. liblockfile's temporary files that a killed run left go
// too.
#include <dirent.h>
#include <fcntl.h>
#include <lockfile.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/dot_lock.h"
#include "platform/fault_table.h"
#include "platform/posix/posix.h"

namespace msglift::posix {

namespace {

using namespace fault;


// When the system started, in whole seconds from 1970 on: the clock's time
// less the time since the boot (a time namespace shifts both alike); 0
// where it cannot be told.
int64_t BootedAt() {
#ifdef CLOCK_BOOTTIME
  struct timespec now, up;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      clock_gettime(CLOCK_BOOTTIME, &up) != 0)
    return 0;
  return static_cast<int64_t>(now.tv_sec - up.tv_sec);
#else
  return 0;
#endif
}

// What the lock file `lock`, found as `st`, tells of itself: its times,
// and the pid its first bytes hold (read without following a link), with
// whether that process runs as kill(pid, 0) tells it.
DotLockFacts FactsOf(const char* lock, const struct stat& st) {
  DotLockFacts facts;
  facts.changed_s = static_cast<int64_t>(st.st_ctim.tv_sec);
  facts.booted_s = BootedAt();
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) == 0)
    facts.age_s = static_cast<int64_t>(now.tv_sec - st.st_mtim.tv_sec);
  char text[17] = {};
  int fd = Failing(kOpen) ? -1 : open(lock, O_RDONLY | O_NOFOLLOW | kOpenFlags);
  ssize_t got = fd < 0 || Failing(kRead) ? -1 : read(fd, text, sizeof text - 1);
  if (fd >= 0) close(fd);
  facts.read = got >= 0;
  facts.pid = got > 0 ? DotLockPid(text) : 0;
  if (facts.pid != 0)
    facts.pid_runs = kill(static_cast<pid_t>(facts.pid), 0) == 0 || errno == EPERM;
  return facts;
}

// Removes the stale lock `lock`, found as `st`, while it is still that
// file; in a mail spool that the user may not write, through liblockfile's
// set-group-id helper, which removes it by its name.
void BreakLock(const char* lock, const struct stat& st) {
  if (UnlinkIfSame(lock, IdOf(st)) == EACCES && !Failing(kLockFile))
    lockfile_remove(lock);
}

// The pid in the name of a temporary file that liblockfile makes beside a
// lock, ".lk" then the pid, one hex digit and the host name; 0 for a name
// of another form or another host's.
pid_t TemporaryLockPid(std::string_view name, std::string_view host) {
  if (name.size() < 3 + 2 + host.size() || name.substr(0, 3) != ".lk" ||
      name.substr(name.size() - host.size()) != host)
    return 0;
  std::string_view digits = name.substr(3, name.size() - 3 - host.size() - 1);
  char hex = name[name.size() - host.size() - 1];
  if (std::isxdigit(static_cast<unsigned char>(hex)) == 0 || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  pid_t pid = 0;
  for (char c : digits) pid = pid * 10 + (c - '0');
  return pid;
}

// Removes the temporary files that runs of liblockfile ended by a kill or
// a crash left beside the lock: this user's own, of this host, whose
// process is gone. Called while holding the lock.
void RemoveDeadTemporaryLocks(const char* lock) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return;
  std::string folder = FolderOf(lock);
  DIR* dir = Failing(kSearch) ? nullptr : opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* d = readdir(dir)) {
    pid_t pid = TemporaryLockPid(d->d_name, host);
    // EPERM: alive, another user's.
    if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::string path = folder + "/" + d->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && IsOwnFile(st) && !Failing(kDelete))
      unlink(path.c_str());
  }
  closedir(dir);
}

// Whether the lock file holds this process's pid as liblockfile wrote it
// ("<pid>\n"). Safe in a signal handler.
bool HoldsOurPid(const char* lock) {
  char ours[24];
  size_t length = sizeof ours;
  ours[--length] = '\n';
  for (auto pid = static_cast<unsigned long>(getpid()); length > 0; pid /= 10) {
    ours[--length] = static_cast<char>('0' + pid % 10);
    if (pid < 10) break;
  }
  char found[sizeof ours + 1];
  int fd = Failing(kOpen) ? -1 : open(lock, O_RDONLY | O_NOFOLLOW | kOpenFlags);
  if (fd < 0) return false;
  ssize_t got = Failing(kRead) ? -1 : read(fd, found, sizeof found);
  close(fd);
  size_t want = sizeof ours - length;
  return got == static_cast<ssize_t>(want) &&
         std::memcmp(found, ours + length, want) == 0;
}

// Whether the lock file `lock` is still the file `id` that this run made,
// with this process's pid in it.
bool IsOurLock(const char* lock, const FileId& id) {
  struct stat st;
  return HoldsOurPid(lock) && !Failing(kLook) && lstat(lock, &st) == 0 &&
         IdOf(st) == id;
}

// liblockfile's answers: a lock that is there and valid, or none possible.
int LockError(int status) {
  if (status == L_MAXTRYS) return kHeldElsewhere;
  return errno != 0 ? errno : EACCES;
}

}  // namespace

// One try, no waiting: the caller paces its own retries. Another
// program's lock is judged by the mail programs' rules (dot_lock.h)
// first, and broken once stale; liblockfile, which would keep a lock
// with a running pid however old, then makes this run's.
int LockDotName(const char* lock, FileId* id) {
  // liblockfile opens what it finds there and would wait for ever on a
  // FIFO: only a regular file, or nothing, is a lock file, and anything
  // else in its place holds the mailbox as a lock would.
  struct stat st;
  bool found = lstat(lock, &st) == 0;
  if (found && S_ISREG(st.st_mode) && DotLockIsStale(FactsOf(lock, st)))
    BreakLock(lock, st);
  // Through a link, what it leads to counts; one that leads nowhere
  // holds nothing.
  if (found && S_ISLNK(st.st_mode)) found = stat(lock, &st) == 0;
  if (found && !S_ISREG(st.st_mode)) return kHeldElsewhere;
  errno = 0;
  int status = Failing(kLockFile) ? L_ERROR : lockfile_create(lock, 0, L_PID);
  // A valid lock that this run cannot replace (no helper for a folder it
  // may not write) is still another program's hold.
  if (status != L_SUCCESS && status != L_MAXTRYS &&
      lockfile_check(lock, L_PID) == 0)
    return kHeldElsewhere;
  if (status != L_SUCCESS) return LockError(status);
  if (Failing(kLook) || lstat(lock, &st) != 0) return LastError();
  *id = IdOf(st);
  RemoveDeadTemporaryLocks(lock);
  return 0;
}

// Only while it is still the lock this run made: the same file, with
// this process's pid in it. A program that broke it meanwhile (procmail
// does after its LOCKTIMEOUT) and made its own keeps that one, whose
// inode number may well be the one just freed. liblockfile removes it,
// through its set-group-id helper in a mail spool the user may not
// write.
int UnlockDotName(const char* lock, const FileId& id) {
  if (!IsOurLock(lock, id)) return EEXIST;
  return !Failing(kLockFile) && lockfile_remove(lock) == 0 ? 0 : LastError();
}

// As liblockfile's lockfile_touch does, and only while the lock is still
// this run's: another program's is never made to look fresh.
int TouchDotName(const char* lock, const FileId& id) {
  if (!IsOurLock(lock, id)) return EEXIST;
  return !Failing(kLockFile) && lockfile_touch(lock) == 0 ? 0 : LastError();
}

}  // namespace msglift::posix
