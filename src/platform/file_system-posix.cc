// The file system on POSIX. Windows refuses to open or delete a file that
// another process holds without sharing; here a write lease probe (Linux)
// and fcntl locks stand in for that, and a file none of whose permission
// bits allows writing plays the read-only attribute. A mailbox is the
// exception: it is held only by the locks mail programs take while they
// change it, never by a reader that merely has it open.
//
// Dot locks beside a mailbox come from liblockfile, as Debian's mail
// programs take them.
//
// Size, ReadAt, Truncate, Flush, Close, Inspect, RemoveIfSame and Remove
// make only async-signal-safe calls: they undo a hand-off from a signal
// handler.
#include <dirent.h>
#include <fcntl.h>
#include <lockfile.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dot_lock.h"
#include "platform/fault_table.h"
#include "platform/file_system.h"

// Mailbox lengths past 2 GiB and files dated after 2038, on 32-bit targets
// too (_FILE_OFFSET_BITS=64 and _TIME_BITS=64 from the build).
static_assert(sizeof(off_t) == 8, "a 64-bit off_t is needed");
static_assert(sizeof(time_t) == 8, "a 64-bit time_t is needed");

namespace msglift {

namespace {

using namespace fault;

int LastError() { return errno != 0 ? errno : EIO; }

bool ReadOnlyMode(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// Asked once: a run never changes its user.
uid_t EffectiveUser() {
  static const uid_t user = geteuid();
  return user;
}

FileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Another process has the file open: a write lease cannot be had while any
// other descriptor for the file exists. Where no lease can be tried (not
// the file's owner, a file system without leases), there is no answer, and
// a file of another user's is not asked.
bool OpenElsewhere(int fd, const struct stat& st) {
#ifdef F_SETLEASE
  if (st.st_uid != EffectiveUser()) return false;
  if (!Failing(kLock) && fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN || errno == EBUSY;
#else
  (void)fd;
  (void)st;
  return false;
#endif
}

bool LockedElsewhere(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (Failing(kLock) || fcntl(fd, F_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// The answer of a lock request that another process's lock refuses.
bool Refused(int error) {
  return error == EAGAIN || error == EACCES || error == EWOULDBLOCK;
}

// A whole-file fcntl lock on the other files a hand-off holds (the
// message, the spool file, the journal, a Maildir file); held until the
// descriptor closes. Only a conflict counts as held: any other refusal
// (ENOLCK where the file system has no locks) keeps its own number.
int LockWhole(int fd, bool writable) {
  struct flock lock = {};
  lock.l_type = writable ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (!Failing(kLock) && fcntl(fd, F_SETLK, &lock) == 0) return 0;
  return Refused(errno) ? kHeldElsewhere : LastError();
}

// The fcntl lock of the open file itself (Linux's OFD lock), which Linux
// mail programs' fcntl and lockf locks meet as they meet each other's;
// the process's own lock where the system has no such locks.
int LockOpenFile(int fd, struct flock* lock) {
#ifdef F_OFD_SETLK
  if (fcntl(fd, F_OFD_SETLK, lock) == 0) return 0;
  if (errno != EINVAL) return -1;
#endif
  return fcntl(fd, F_SETLK, lock);
}

// A file system without flock locks holds no flock lock of anyone's.
bool NoFlockHere(int error) {
  return error == ENOLCK || error == EINVAL || error == ENOSYS ||
         error == EOPNOTSUPP;
}

// The locks that mail programs take to say "I am changing this mailbox"
// (procmail, Postfix's local, mutt, Dovecot): a whole-file fcntl lock, and
// a flock lock, which a program may be set to take alone (Dovecot's
// mbox_write_locks). Both belong to the open file: where the file system
// makes a flock lock an fcntl lock (NFS), two locks of one open file are
// one owner's and never refuse each other, where a process's own fcntl
// lock would refuse its own flock. A reader that merely has the mailbox
// open, to show it, takes neither and is not waited for; one that
// rewrites it takes them first. Held until the descriptor closes.
int LockMailbox(int fd, bool writable) {
  struct flock lock = {};
  lock.l_type = writable ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (Failing(kLock) || LockOpenFile(fd, &lock) != 0)
    return Refused(errno) ? kHeldElsewhere : LastError();
  if (!Failing(kLock) && flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
    return 0;
  if (Refused(errno)) return kHeldElsewhere;
  return NoFlockHere(errno) ? 0 : LastError();
}

// Only a regular file is ever opened: a device or FIFO could block the
// open or a write, or act on being opened at all.
int KindError(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return ENODEV;
}

// No open may wait: O_NONBLOCK keeps a FIFO, a device or a file under
// another process's lease from holding it up, O_NOCTTY keeps a terminal
// from becoming ours.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A symbolic link whose target does not exist yet.
bool IsDanglingLink(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && stat(name, &st) != 0;
}

// Mail is private: a new file is for its owner alone.
constexpr mode_t kNewFileMode = 0600;

// Where the file a dangling link led to was made: the link's target, found
// once it exists.
std::string MadeAt(const char* name, bool through_link) {
  if (!through_link) return name;
  char* real = realpath(name, nullptr);
  std::string path = real ? real : name;
  std::free(real);
  return path;
}

// Opens an existing file, or creates it and says where: O_EXCL tells a
// file this open made from one that appeared meanwhile. A link that leads
// nowhere yet (a mailbox on a disk of its own) gets its target created.
int OpenOrCreate(const char* name, int flags, bool may_create,
                 OpenedFile* file) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = Failing(kOpen) ? -1 : open(name, flags);
    if (fd >= 0 || errno != ENOENT || !may_create) return fd;
    bool through_link = false;
    fd = Failing(kOpen) ? -1 : open(name, flags | O_CREAT | O_EXCL, kNewFileMode);
    if (fd < 0 && errno == EEXIST && IsDanglingLink(name)) {
      through_link = true;
      fd = Failing(kOpen) ? -1 : open(name, flags | O_CREAT, kNewFileMode);
    }
    if (fd >= 0) {
      file->created = true;
      file->made_at = MadeAt(name, through_link);
    }
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Read-write unless the file is marked read-only, writing is refused, or
// the file is only to be read (`may_create` false: the message, whose
// reading is all its open is for).
int OpenEitherWay(const char* name, int flags, const struct stat* found,
                  bool may_create, bool* writable, OpenedFile* file) {
  *writable = may_create && (found == nullptr || !ReadOnlyMode(*found));
  if (*writable) {
    int fd = OpenOrCreate(name, O_RDWR | flags, may_create, file);
    if (fd >= 0) return fd;
  }
  *writable = false;
  return OpenOrCreate(name, O_RDONLY | flags, may_create, file);
}

// Takes an opened descriptor into use, or says why it must not be. A file
// this open made is nobody else's to hold yet: no probe asks. A file
// opened to append is a mailbox, held only by the mail programs' locks;
// an MH folder's sequences only by nmh's fcntl lock.
int Admit(int fd, Opening opening, bool writable, OpenedFile* file) {
  struct stat st;
  if (Failing(kIdentify) || fstat(fd, &st) != 0) return LastError();
  if (int error = KindError(st); error != 0) return error;
  file->id = IdOf(st);
  if (opening == Opening::kAppendOrCreate) return LockMailbox(fd, writable);
  if (opening == Opening::kOwnFileHeld) return LockWhole(fd, writable);
  if (!file->created && OpenElsewhere(fd, st)) return kHeldElsewhere;
  return LockWhole(fd, writable);
}

int Taken(int error) { return error == EEXIST ? kNameTaken : error; }

// Removes `name` only while it is still the file `id` itself.
int UnlinkIfSame(const char* name, const FileId& id) {
  struct stat st;
  if (Failing(kLook) || lstat(name, &st) != 0) return LastError();
  if (IdOf(st) != id) return EEXIST;
  return !Failing(kDelete) && unlink(name) == 0 ? 0 : LastError();
}

// Removes the file an open made and then refused, by the identity of the
// descriptor: never another file that took its name meanwhile. Where the
// first look at the descriptor failed, a second one tells; where that fails
// too, the file stays, since nothing proves it is this run's.
void RemoveMade(int fd, const OpenedFile& file) {
  FileId id = file.id;
  struct stat st;
  if (id == FileId()) {
    if (Failing(kIdentify) || fstat(fd, &st) != 0) return;
    id = IdOf(st);
  }
  UnlinkIfSame(file.made_at.c_str(), id);
}

// "*" matches any run of bytes, "?" any one byte; all else byte for byte.
bool Matches(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

struct Search {
  DIR* dir = nullptr;  // none for a pattern without wildcards
  std::string folder;  // with its trailing "/", or empty
  std::string pattern;
};

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

uint32_t AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return kAttrDirectory;
  return S_ISREG(st.st_mode) ? 0 : kAttrSystem;
}

// The entry `name`, as `followed` (a stat through links, or null for a
// link that leads nowhere, which is no plain file) shows it.
void Describe(const std::string& name, const struct stat* followed,
              DirEntry* entry) {
  entry->name = name;
  entry->attributes = name[0] == '.' ? kAttrHidden : 0;
  entry->last_used = 0;
  if (followed == nullptr) {
    entry->attributes |= kAttrSystem;
    return;
  }
  entry->attributes |= AttributesOf(*followed);
  entry->last_used =
      std::max(Nanoseconds(followed->st_atim), Nanoseconds(followed->st_mtim));
}

void Describe(const std::string& path, const std::string& name,
              DirEntry* entry) {
  struct stat st;
  Describe(name, stat(path.c_str(), &st) == 0 ? &st : nullptr, entry);
}

// What a search that found nothing met: no such entry or folder, or a
// name that runs through a file, is nothing found; anything else is the
// search's failure.
int NothingFound(int error) {
  return error == ENOENT || error == ENOTDIR ? kNoFile : error;
}

// readdir tells the end from a failure by errno alone.
int NextMatch(Search& search, DirEntry* entry) {
  if (!search.dir) return kNoFile;
  errno = 0;
  while (const dirent* d = readdir(search.dir)) {
    if (!Matches(search.pattern.c_str(), d->d_name)) {
      errno = 0;
      continue;
    }
    Describe(search.folder + d->d_name, d->d_name, entry);
    return 0;
  }
  return errno == 0 ? kNoFile : LastError();
}

// Splits "dir/pattern"; a trailing "/" searches all entries of the folder.
Search* NewSearch(const char* pattern) {
  auto* search = new Search;
  std::string_view whole(pattern);
  size_t slash = whole.rfind('/');
  size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  search->folder.assign(whole.substr(0, name));
  search->pattern.assign(name == whole.size() ? "*" : whole.substr(name));
  return search;
}

int FindExact(Search& search, DirEntry* entry) {
  std::string path = search.folder + search.pattern;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    Describe(search.pattern, &st, entry);
    return 0;
  }
  if (lstat(path.c_str(), &st) != 0) return NothingFound(LastError());
  Describe(search.pattern, nullptr, entry);
  return 0;
}

int FindWild(Search& search, DirEntry* entry) {
  search.dir = Failing(kSearch) ? nullptr
                                : opendir(search.folder.empty() ? "." : search.folder.c_str());
  if (!search.dir) return NothingFound(LastError());
  return NextMatch(search, entry);
}

void EndSearch(Search* search) {
  if (search->dir) closedir(search->dir);
  delete search;
}

// O_EXCL never follows a link: anything at the name makes it fail.
int CreateOnly(const char* name, OpenedFile* file) {
  int fd = Failing(kOpen) ? -1 : open(name, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, kNewFileMode);
  if (fd >= 0) {
    file->created = true;
    file->made_at = name;
  }
  return fd;
}

// This user's own regular file.
bool IsOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == EffectiveUser();
}

// A regular file, whoever's (with `own`, this user's alone), never reached
// through a link: looked at first, so nothing else is opened at all, and
// the descriptor checked to be what was looked at. One that this user may
// not read at all is kUnreadable: no wait would make it readable. The
// descriptor, or -1 with the error in `*error`.
int OpenPlain(const char* name, bool own, bool* writable, int* error) {
  struct stat before;
  *error = 0;
  if (Failing(kLook) || lstat(name, &before) != 0) {
    *error = errno == ENOENT ? kNoFile : LastError();
    return -1;
  }
  auto plain_file = [own](const struct stat& st) {
    return own ? IsOwnFile(st) : S_ISREG(st.st_mode);
  };
  const bool plain = plain_file(before);
  *writable = !ReadOnlyMode(before);
  int flags = O_NOFOLLOW | kOpenFlags;
  int fd = -1;
  if (plain && *writable) fd = Failing(kOpen) ? -1 : open(name, O_RDWR | flags);
  if (plain && fd < 0) {
    *writable = false;
    fd = Failing(kOpen) ? -1 : open(name, O_RDONLY | flags);
  }
  if (plain && fd < 0 && errno != ELOOP) {
    *error = errno == EAGAIN   ? kHeldElsewhere
             : errno == EACCES ? kUnreadable
                               : LastError();
    return -1;
  }
  struct stat after;
  if (fd < 0 || fstat(fd, &after) != 0 || IdOf(after) != IdOf(before) ||
      !plain_file(after)) {
    if (fd >= 0) close(fd);
    *error = kNotOwnFile;
    return -1;
  }
  return fd;
}

// A look first, so that a device or FIFO is never opened at all.
int OpenFound(const char* name, Opening opening, bool* writable,
              OpenedFile* file) {
  struct stat st;
  int looked = Failing(kLook) ? -1 : stat(name, &st);
  if (looked == 0 && KindError(st) != 0) {
    errno = KindError(st);
    return -1;
  }
  int flags = kOpenFlags | (opening == Opening::kAppendOrCreate ? O_APPEND : 0);
  return OpenEitherWay(name, flags, looked == 0 ? &st : nullptr,
                       opening != Opening::kExistingOnly, writable, file);
}

// The folder part of `name`, "." when it has none.
std::string FolderOf(const char* name) {
  std::string_view whole(name);
  size_t slash = whole.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(whole.substr(0, slash == 0 ? 1 : slash));
}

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

// Whether only this user may enter `folder` (as a state folder is made).
bool Private(const std::string& folder) {
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && st.st_uid == EffectiveUser() &&
         (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Whether the user `uid` may remove a file of its own in `folder`, as far
// as the folder's owner and its bits for everyone tell (the user's groups
// are not known here).
bool MayRemoveIn(const std::string& folder, uid_t uid) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return false;
  return (st.st_uid == uid && (st.st_mode & S_IWUSR) != 0) ||
         (st.st_mode & S_IWOTH) != 0;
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

class PosixFileSystem : public FileSystem {
 public:
  int Open(const char* name, Opening opening, OpenedFile* file) override {
    *file = OpenedFile();
    bool writable = true;
    int refused = 0;
    const bool own = opening == Opening::kOwnFileOnly || opening == Opening::kOwnFileHeld;
    const bool plain = own || opening == Opening::kPlainFileOnly;
    int fd = opening == Opening::kCreateOnly ? CreateOnly(name, file)
             : plain ? OpenPlain(name, own, &writable, &refused)
                     : OpenFound(name, opening, &writable, file);
    if (refused != 0) return refused;
    // A lease another process holds on the file refuses the non-blocking
    // open for the moment.
    if (fd < 0) return errno == EAGAIN ? kHeldElsewhere : LastError();
    int error = Admit(fd, opening, writable, file);
    if (error != 0) {
      // A file another process opened as soon as it was made is no longer
      // this run's alone to remove.
      if (file->created && error != kHeldElsewhere) RemoveMade(fd, *file);
      close(fd);
      *file = OpenedFile();
      return error;
    }
    file->handle = fd;
    return 0;
  }

  // One try, no waiting: the caller paces its own retries. Another
  // program's lock is judged by the mail programs' rules (dot_lock.h)
  // first, and broken once stale; liblockfile, which would keep a lock
  // with a running pid however old, then makes this run's.
  int LockName(const char* lock, FileId* id) override {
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
  int UnlockName(const char* lock, const FileId& id) override {
    if (!IsOurLock(lock, id)) return EEXIST;
    return !Failing(kLockFile) && lockfile_remove(lock) == 0 ? 0 : LastError();
  }

  // As liblockfile's lockfile_touch does, and only while the lock is still
  // this run's: another program's is never made to look fresh.
  int TouchName(const char* lock, const FileId& id) override {
    if (!IsOurLock(lock, id)) return EEXIST;
    return !Failing(kLockFile) && lockfile_touch(lock) == 0 ? 0 : LastError();
  }

  int FlushFolderOf(const char* name) override {
    int fd = Failing(kOpen) ? -1 : open(FolderOf(name).c_str(), O_RDONLY | O_DIRECTORY | kOpenFlags);
    if (fd < 0) return LastError();
    int error = !Failing(kFlush) && fsync(fd) == 0 ? 0 : LastError();
    close(fd);
    return error;
  }

  int RemoveIfSame(const char* name, const FileId& id) override {
    return UnlinkIfSame(name, id);
  }

  int Inspect(const char* name, FileFacts* facts) override {
    struct stat st;
    *facts = FileFacts();
    if (Failing(kLook) || stat(name, &st) != 0)
      return errno == ENOENT ? 0 : LastError();
    facts->exists = true;
    facts->disk = S_ISREG(st.st_mode);
    facts->folder = S_ISDIR(st.st_mode);
    facts->id = IdOf(st);
    facts->modified = Nanoseconds(st.st_mtim);
    facts->links = static_cast<uint32_t>(st.st_nlink);
    return 0;
  }

  // Each missing part made in turn, as mkdir -p does; one that is there
  // already is taken as it is. A folder made is on the disk only once the
  // folder above it is flushed, which keeps its entry: a journal flushed in
  // it would go with it at a power cut. A folder that refuses the flush is
  // the best it allows.
  int MakeFolders(const char* path) override {
    const std::string whole(path);
    for (size_t end = whole.find('/', 1);; end = whole.find('/', end + 1)) {
      const std::string part = whole.substr(0, end);
      if (Failing(kMakeFolder)) return LastError();
      if (mkdir(part.c_str(), 0700) == 0)
        (void)FlushFolderOf(part.c_str());
      else if (errno != EEXIST)
        return LastError();
      if (end == std::string::npos) break;
    }
    struct stat st;
    if (Failing(kLook) || stat(path, &st) != 0) return LastError();
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }

  int OwnerMayWrite(const char* name, FileHandle file,
                    FileHandle target) override {
    struct stat of, to;
    if (Failing(kIdentify) || fstat(static_cast<int>(file), &of) != 0 ||
        fstat(static_cast<int>(target), &to) != 0)
      return LastError();
    if (of.st_uid == EffectiveUser() || of.st_uid == 0) return 0;
    if ((to.st_mode & S_IWOTH) != 0) return 0;
    if (of.st_uid == to.st_uid && (to.st_mode & S_IWUSR) != 0) return 0;
    if ((to.st_mode & S_IWGRP) == 0 || of.st_gid != to.st_gid) return kStranger;
    struct stat folder;
    if (Failing(kLook) || stat(FolderOf(name).c_str(), &folder) != 0)
      return LastError();
    return (folder.st_mode & S_IWOTH) == 0 ? 0 : kStranger;
  }

  // The group first, which only a member may give: the permissions follow
  // the group the file has then.
  int ShareAs(const char* name, FileHandle file, FileHandle like) override {
    int fd = static_cast<int>(file);
    struct stat made, as;
    if (fstat(fd, &made) != 0 || fstat(static_cast<int>(like), &as) != 0)
      return LastError();
    if (EffectiveUser() == 0 && as.st_uid != 0 && !Private(FolderOf(name))) {
      if (!MayRemoveIn(FolderOf(name), as.st_uid)) return kStranger;
      if (fchown(fd, as.st_uid, as.st_gid) == 0) {
        made.st_uid = as.st_uid;
        made.st_gid = as.st_gid;
      }
    }
    if (made.st_gid != as.st_gid && fchown(fd, static_cast<uid_t>(-1), as.st_gid) == 0)
      made.st_gid = as.st_gid;
    mode_t shared = S_IRUSR | S_IWUSR | (as.st_mode & (S_IROTH | S_IWOTH));
    if (made.st_gid == as.st_gid) shared |= as.st_mode & (S_IRGRP | S_IWGRP);
    if ((made.st_mode & 07777) == shared) return 0;
    return fchmod(fd, shared) == 0 ? 0 : LastError();
  }

  int Read(FileHandle file, char* buffer, size_t count, size_t* got) override {
    ssize_t n;
    do {
      n = Failing(kRead) ? -1 : read(static_cast<int>(file), buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return LastError();
    *got = static_cast<size_t>(n);
    return 0;
  }

  int Write(FileHandle file, const char* data, size_t count) override {
    while (count > 0) {
      ssize_t n = Failing(kWrite) ? -1 : write(static_cast<int>(file), data, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? LastError() : EIO;
      data += n;
      count -= static_cast<size_t>(n);
    }
    return 0;
  }

  int ReadAt(FileHandle file, uint64_t offset, char* buffer,
             size_t count) override {
    while (count > 0) {
      ssize_t n = Failing(kRead) ? -1
                                 : pread(static_cast<int>(file), buffer, count,
                                         static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? LastError() : EIO;
      buffer += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
    }
    return 0;
  }

  // pwrite appends on a descriptor opened with O_APPEND (Linux), so the
  // mode is set aside for the write.
  int WriteAt(FileHandle file, uint64_t offset, const char* data,
              size_t count) override {
    int fd = static_cast<int>(file);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return LastError();
    if ((flags & O_APPEND) != 0 && fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0)
      return LastError();
    int error = 0;
    while (count > 0 && error == 0) {
      ssize_t n = Failing(kWrite) ? -1
                                  : pwrite(fd, data, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? LastError() : EIO;
        break;
      }
      data += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
    }
    if ((flags & O_APPEND) != 0) fcntl(fd, F_SETFL, flags);
    return error;
  }

  int Size(FileHandle file, uint64_t* size) override {
    struct stat st;
    if (Failing(kIdentify) || fstat(static_cast<int>(file), &st) != 0)
      return LastError();
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

  int Seek(FileHandle file, int64_t offset) override {
    if (offset < 0) return EINVAL;
    if (Failing(kSeek) || lseek(static_cast<int>(file), offset, SEEK_SET) < 0)
      return LastError();
    return 0;
  }

  int Truncate(FileHandle file, uint64_t length) override {
    if (Failing(kTruncate) ||
        ftruncate(static_cast<int>(file), static_cast<off_t>(length)) != 0)
      return LastError();
    return 0;
  }

  int Flush(FileHandle file) override {
    return !Failing(kFlush) && fsync(static_cast<int>(file)) == 0 ? 0 : LastError();
  }

  int Close(FileHandle file) override {
    // Don't retry close on EINTR: the descriptor is gone either way.
    // A close chosen to fail still gives the descriptor back.
    bool failing = Failing(kClose);
    int closed = close(static_cast<int>(file));
    if (failing) return EIO;
    if (closed != 0 && errno != EINTR) return LastError();
    return 0;
  }

  int Remove(const char* name) override {
    struct stat st;
    if (stat(name, &st) == 0) {
      // A device or FIFO found under the name is never ours to delete.
      if (!S_ISREG(st.st_mode)) return KindError(st);
      if (ReadOnlyMode(st)) return EACCES;
      if (HeldElsewhere(name)) return kHeldElsewhere;
    }
    return !Failing(kDelete) && unlink(name) == 0 ? 0 : LastError();
  }

  int FindFirst(const char* pattern, SearchHandle* handle,
                DirEntry* entry) override {
    Search* search = NewSearch(pattern);
    bool wild = search->pattern.find_first_of("*?") != std::string::npos;
    int error = wild ? FindWild(*search, entry) : FindExact(*search, entry);
    if (error != 0) {
      EndSearch(search);
      return error;
    }
    *handle = search;
    return 0;
  }

  int FindNext(SearchHandle handle, DirEntry* entry) override {
    return NextMatch(*static_cast<Search*>(handle), entry);
  }

  void FindClose(SearchHandle handle) override {
    EndSearch(static_cast<Search*>(handle));
  }

  int ListFolder(const char* folder, std::vector<DirEntry>* entries) override {
    entries->clear();
    DIR* dir = Failing(kSearch) ? nullptr : opendir(folder);
    if (!dir) return LastError();
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    errno = 0;
    while (const dirent* d = readdir(dir)) {
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = name;
      entry.attributes = name[0] == '.' ? kAttrHidden : 0;
      if (d->d_type == DT_REG) {
      } else if (d->d_type == DT_DIR) {
        entry.attributes |= kAttrDirectory;
      } else if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
        struct stat st;
        entry.attributes |= stat((prefix + name).c_str(), &st) == 0 ? AttributesOf(st)
                                                                    : kAttrSystem;
      } else {
        entry.attributes |= kAttrSystem;
      }
      entries->push_back(std::move(entry));
      errno = 0;
    }
    int error = errno;
    closedir(dir);
    return error;
  }

  // A rename that refuses to replace is one step, and works where the
  // file system has no hard links (vfat). Where the file system does not
  // know the flag (NFS, CIFS, many FUSE ones), a link, which fails on
  // anything at `to` as well, and then the unlink of `from`.
  int MoveWithoutReplace(const char* from, const char* to) override {
#ifdef RENAME_NOREPLACE
    if (Failing(kMove)) return Taken(EIO);
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return Taken(LastError());
#endif
    if (Failing(kMove) || link(from, to) != 0) return Taken(LastError());
    if (!Failing(kDelete)) unlink(from);
    return 0;
  }

 private:
  static bool HeldElsewhere(const char* name) {
    int fd = open(name, O_RDONLY | kOpenFlags);
    if (fd < 0) return false;
    struct stat st;
    bool held = (fstat(fd, &st) == 0 && OpenElsewhere(fd, st)) ||
                LockedElsewhere(fd);
    close(fd);
    return held;
  }
};

}  // namespace

FileSystem& HostFileSystem() {
  static PosixFileSystem files;
  return files;
}

// GetFileType, GetFileSize, \proc and Wine have nothing to stand for
// here.
bool fault::Makes(Call call) {
  return call != kKind && call != kSize && call != kProc && call != kWine &&
         call != kSpawn;
}

// As a refusing device does.
void fault::LeaveRefusal() { errno = EIO; }

}  // namespace msglift
