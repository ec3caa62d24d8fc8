// The file system on POSIX. Windows refuses to open or delete a file that
// another process holds without sharing; here a write lease probe (Linux)
// and fcntl locks stand in for that, and a file none of whose permission
// bits allows writing plays the read-only attribute. A mailbox is the
// exception: it is held only by the locks mail programs take while they
// change it, never by a reader that merely has it open.
// Its dot locks (dot_lock.cc) and its searches (search.cc) have files of
// their own.
//
// Size, ReadAt, Truncate, Flush, Close, Inspect, RemoveIfSame and Remove
// make only async-signal-safe calls: they undo a hand-off from a signal
// handler.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault_table.h"
#include "platform/file_system.h"
#include "platform/host_search.h"
#include "platform/posix/posix.h"

// Mailbox lengths past 2 GiB and files dated after 2038, on 32-bit targets
// too (_FILE_OFFSET_BITS=64 and _TIME_BITS=64 from the build).
static_assert(sizeof(off_t) == 8, "a 64-bit off_t is needed");
static_assert(sizeof(time_t) == 8, "a 64-bit time_t is needed");

namespace msglift {

namespace posix {

using fault::Failing;
using fault::kDelete;
using fault::kLook;

int UnlinkIfSame(const char* name, const FileId& id) {
  struct stat st;
  if (Failing(kLook) || lstat(name, &st) != 0) return LastError();
  if (IdOf(st) != id) return EEXIST;
  return !Failing(kDelete) && unlink(name) == 0 ? 0 : LastError();
}

std::string FolderOf(const char* name) {
  std::string_view whole(name);
  size_t slash = whole.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(whole.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace posix

namespace {

using namespace fault;
using namespace posix;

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

// O_EXCL never follows a link: anything at the name makes it fail.
int CreateOnly(const char* name, OpenedFile* file) {
  int fd = Failing(kOpen) ? -1 : open(name, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, kNewFileMode);
  if (fd >= 0) {
    file->created = true;
    file->made_at = name;
  }
  return fd;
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

// The searches come from HostSearches (search.cc).
class PosixFileSystem : public HostSearches {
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

  // One try, no waiting: the caller paces its own retries (dot_lock.cc).
  int LockName(const char* lock, FileId* id) override { return LockDotName(lock, id); }
  int UnlockName(const char* lock, const FileId& id) override {
    return UnlockDotName(lock, id);
  }
  int TouchName(const char* lock, const FileId& id) override {
    return TouchDotName(lock, id);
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
