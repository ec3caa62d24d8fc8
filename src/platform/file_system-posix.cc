// The file system on POSIX. Windows refuses to open or delete a file that
// another process holds without sharing; here a write lease probe (Linux)
// and fcntl locks stand in for that, and a file none of whose permission
// bits allows writing plays the read-only attribute.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace msglift {

namespace {

int LastError() { return errno != 0 ? errno : EIO; }

bool ReadOnlyMode(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// Another process has the file open: a write lease cannot be had while any
// other descriptor for the file exists. Where no lease can be tried (not
// the file's owner, a file system without leases), there is no answer.
bool OpenElsewhere(int fd) {
#ifdef F_SETLEASE
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN || errno == EBUSY;
#else
  (void)fd;
  return false;
#endif
}

bool LockedElsewhere(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// The whole file, write-locked or read-locked as mail programs lock a
// mailbox; held until the descriptor closes.
int LockWhole(int fd, bool writable) {
  struct flock lock = {};
  lock.l_type = writable ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &lock) == 0 ? 0 : EBUSY;
}

// Takes an opened descriptor into use, or says why it must not be.
int Admit(int fd, bool writable, bool* disk) {
  struct stat st;
  if (fstat(fd, &st) != 0) return LastError();
  if (S_ISDIR(st.st_mode)) return EISDIR;
  *disk = S_ISREG(st.st_mode);
  if (!*disk) return 0;
  if (OpenElsewhere(fd)) return EBUSY;
  return LockWhole(fd, writable);
}

// Read-write, unless the file is marked read-only.
int OpenWritable(const char* name) {
  // Mail is private: a new file is for its owner alone.
  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadOnlyMode(st)) {
    close(fd);
    return -1;
  }
  return fd;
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

uint32_t AttributesOf(const std::string& path, const std::string& name) {
  uint32_t attributes = name[0] == '.' ? kAttrHidden : 0;
  struct stat st;
  // Links are followed; a dangling one is no plain file.
  if (stat(path.c_str(), &st) != 0) return attributes | kAttrSystem;
  if (S_ISDIR(st.st_mode)) return attributes | kAttrDirectory;
  if (!S_ISREG(st.st_mode)) return attributes | kAttrSystem;
  return attributes;
}

int NextMatch(Search& search, DirEntry* entry) {
  if (!search.dir) return ENOENT;
  while (const dirent* d = readdir(search.dir)) {
    if (!Matches(search.pattern.c_str(), d->d_name)) continue;
    entry->name = d->d_name;
    entry->attributes = AttributesOf(search.folder + d->d_name, d->d_name);
    return 0;
  }
  return ENOENT;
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
  if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0)
    return LastError();
  entry->name = search.pattern;
  entry->attributes = AttributesOf(path, search.pattern);
  return 0;
}

int FindWild(Search& search, DirEntry* entry) {
  search.dir = opendir(search.folder.empty() ? "." : search.folder.c_str());
  if (!search.dir) return LastError();
  return NextMatch(search, entry);
}

void EndSearch(Search* search) {
  if (search->dir) closedir(search->dir);
  delete search;
}

class PosixFileSystem : public FileSystem {
 public:
  PosixFileSystem() {
    // A lease broken by another process's open must not end the run, nor
    // may a file-size limit: the write fails instead.
    signal(SIGIO, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
  }

  int Open(const char* name, FileHandle* file, bool* disk) override {
    int fd = OpenWritable(name);
    bool writable = fd >= 0;
    if (!writable) fd = open(name, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return LastError();
    int error = Admit(fd, writable, disk);
    if (error != 0) {
      close(fd);
      return error;
    }
    *file = fd;
    return 0;
  }

  int Read(FileHandle file, char* buffer, size_t count, size_t* got) override {
    ssize_t n;
    do {
      n = read(static_cast<int>(file), buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return LastError();
    *got = static_cast<size_t>(n);
    return 0;
  }

  int Write(FileHandle file, const char* data, size_t count) override {
    while (count > 0) {
      ssize_t n = write(static_cast<int>(file), data, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? LastError() : EIO;
      data += n;
      count -= static_cast<size_t>(n);
    }
    return 0;
  }

  int Size(FileHandle file, uint64_t* size) override {
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0) return LastError();
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

  int Seek(FileHandle file, int64_t offset) override {
    if (offset < 0) return EINVAL;
    if (lseek(static_cast<int>(file), offset, SEEK_SET) < 0) return LastError();
    return 0;
  }

  int Truncate(FileHandle file) override {
    off_t at = lseek(static_cast<int>(file), 0, SEEK_CUR);
    if (at < 0 || ftruncate(static_cast<int>(file), at) != 0)
      return LastError();
    return 0;
  }

  int Close(FileHandle file) override {
    // Don't retry close on EINTR: the descriptor is gone either way.
    if (close(static_cast<int>(file)) != 0 && errno != EINTR)
      return LastError();
    return 0;
  }

  int Remove(const char* name) override {
    struct stat st;
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
      if (ReadOnlyMode(st)) return EACCES;
      if (HeldElsewhere(name)) return EBUSY;
    }
    return unlink(name) == 0 ? 0 : LastError();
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

 private:
  static bool HeldElsewhere(const char* name) {
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = OpenElsewhere(fd) || LockedElsewhere(fd);
    close(fd);
    return held;
  }
};

}  // namespace

FileSystem& HostFileSystem() {
  static PosixFileSystem files;
  return files;
}

}  // namespace msglift
