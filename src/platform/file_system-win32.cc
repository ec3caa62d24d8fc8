// The file system on Windows: the ANSI file calls, each through the
// system-call guard, except the deletion, which is made directly.
//
// Under Wine the files are shared with Linux programs, which see neither a
// no-sharing open nor anything else Windows programs keep to. There, as
// the Linux mail programs do, an opened file is locked whole (LockFile,
// which Wine turns into an fcntl lock of its server's), a dot lock goes
// beside a mailbox (wine-win32.cc), and each write to a file opened to
// append lands at its end as it is then. Windows itself is left as it
// was: no Windows program honours a dot lock, and its byte-range locks
// would also bar this program's own other handles from the file.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_table.h"
#include "platform/file_system.h"
#include "platform/guard-win32.h"
#include "platform/windows_api.h"
#include "platform/wine-win32.h"

namespace msglift {

namespace win32 {

int64_t UnixNanoseconds(uint32_t high, uint32_t low) {
  constexpr uint64_t kFrom1601To1970 = 116444736000000000;  // 100 ns steps
  constexpr uint64_t kLatest = INT64_MAX / 100;
  uint64_t ticks = (static_cast<uint64_t>(high) << 32) | low;
  if (ticks < kFrom1601To1970) return 0;
  return static_cast<int64_t>(std::min(ticks - kFrom1601To1970, kLatest)) * 100;
}

}  // namespace win32

namespace {

using namespace fault;
using namespace win32;

// Stands for a refusal that left no last error, so that no stale buffer,
// count or entry is ever taken for an answer.
constexpr DWORD kUnexplained = ERROR_GEN_FAILURE;

int Failure(DWORD error) {
  return static_cast<int>(error != 0 ? error : kUnexplained);
}

// The guard's verdict on a call that also answered TRUE or FALSE.
int Verdict(BOOL ok, DWORD error) {
  if (error != 0) return static_cast<int>(error);
  return ok != FALSE ? 0 : static_cast<int>(kUnexplained);
}

// Handles travel through the interface as integers of pointer size.
HANDLE AsHandle(intptr_t value) { return std::bit_cast<HANDLE>(value); }
intptr_t AsValue(HANDLE handle) { return std::bit_cast<intptr_t>(handle); }

// Without FILE_FLAG_BACKUP_SEMANTICS a folder never opens. An existing file
// opens although ERROR_ALREADY_EXISTS is left as the last error. A file
// made under Wine is the user's alone (mode 0600 less the umask), as Linux
// mail programs make theirs; on Windows the user's own folders keep it
// private already.
HANDLE CreateUnshared(const char* name, DWORD access, DWORD* error,
                      DWORD disposition = OPEN_ALWAYS) {
  auto* security =
      static_cast<SECURITY_ATTRIBUTES*>(UnderWine() ? OwnerOnly() : nullptr);
  HANDLE handle = INVALID_HANDLE_VALUE;
  *error = Guarded([&] {
    if (Failing(kOpen)) return;
    handle = CreateFileA(name, access, 0, security, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  return handle;
}

// Another process has the file open without the sharing this open asks, or
// holds a lock on it.
bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

int OpenFailure(DWORD error) {
  return IsHeld(error) ? kHeldElsewhere : Failure(error);
}

// Read and write, or read alone when writing is refused. A file held
// elsewhere is no file to read alone: its holder may let go between the
// two tries, and the file would then open for reading only.
HANDLE CreateEitherWay(const char* name, DWORD disposition, DWORD* error) {
  HANDLE handle = CreateUnshared(name, GENERIC_READ | GENERIC_WRITE, error,
                                 disposition);
  if (handle != INVALID_HANDLE_VALUE || IsHeld(*error)) return handle;
  return CreateUnshared(name, GENERIC_READ, error, disposition);
}

// The whole file, as far as a lock can reach, for as long as the handle
// is open: Wine takes its server's fcntl lock, a write lock on a handle
// that may write and a read lock on one that may only read, keeps it while
// any handle for the file stays open, and gives it up when this one closes
// or the process ends. LockFile, not LockFileEx, which under Wine prints a
// "fixme" line on every run's standard error. Only a conflict counts as
// held; any other refusal keeps its own number.
int LockWhole(HANDLE handle) {
  BOOL ok = FALSE;
  DWORD error = Guarded([&] {
    if (!Failing(kLock)) ok = LockFile(handle, 0, 0, MAXDWORD, MAXDWORD);
  });
  return IsHeld(error) ? kHeldElsewhere : Verdict(ok, error);
}

// The handles opened to append, under Wine, where every write to them
// goes to the end. Kept without a lock of their own: the early end closes
// a handle from the control handler's thread.
class AppendHandles {
 public:
  bool Add(HANDLE handle) {
    for (auto& slot : slots_) {
      intptr_t empty = 0;
      if (slot.compare_exchange_strong(empty, AsValue(handle))) return true;
    }
    return false;
  }
  void Remove(HANDLE handle) {
    for (auto& slot : slots_) {
      intptr_t value = AsValue(handle);
      slot.compare_exchange_strong(value, 0);
    }
  }
  bool Has(HANDLE handle) const {
    for (const auto& slot : slots_)
      if (slot.load() == AsValue(handle)) return true;
    return false;
  }

 private:
  std::atomic<intptr_t> slots_[4] = {};
};

AppendHandles g_appending;

// FILE_WRITE_TO_END_OF_FILE: the write goes to the end the file has at
// that moment (Wine looks it up just before it writes), whatever other
// programs appended meanwhile; FILE_APPEND_DATA would do the same, but a
// handle opened with it alone could not cut the file back.
constexpr DWORD kAtTheEnd = 0xFFFFFFFF;

// A write of all `count` bytes, at the place `where` names or, without
// one, at the handle's position.
int WriteWhole(HANDLE handle, const char* data, size_t count,
               OVERLAPPED* where) {
  // One WriteFile moves at most MAXDWORD bytes; the callers write far less.
  if (count > MAXDWORD) return ERROR_INVALID_PARAMETER;
  DWORD moved = 0;
  BOOL ok = FALSE;
  DWORD error = Guarded([&] {
    if (Failing(kWrite)) return;
    ok = WriteFile(handle, data, static_cast<DWORD>(count), &moved, where);
  });
  int verdict = Verdict(ok, error);
  if (verdict == 0 && moved != count) return ERROR_HANDLE_DISK_FULL;
  return verdict;
}

// The place of a read or write at `offset` of a handle opened for
// synchronous use.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

int CloseGuarded(HANDLE handle) {
  BOOL ok = FALSE;
  // A close chosen to fail still gives the handle back.
  DWORD error = Guarded([&] {
    bool failing = Failing(kClose);
    ok = CloseHandle(handle);
    if (failing) ok = FALSE;
  });
  return Verdict(ok, error);
}

// Low and high halves of a signed 64-bit offset, as SetFilePointer takes it.
LONG LowPart(int64_t offset) {
  return static_cast<LONG>(static_cast<uint32_t>(offset));
}
LONG HighPart(int64_t offset) { return static_cast<LONG>(offset >> 32); }

// A negative offset is left for the system to refuse (ERROR_NEGATIVE_SEEK).
int SeekGuarded(HANDLE handle, int64_t offset) {
  LONG high = HighPart(offset);
  return static_cast<int>(Guarded(
      [&] {
        if (!Failing(kSeek))
          SetFilePointer(handle, LowPart(offset), &high, FILE_BEGIN);
      }));
}

// A read or write at an offset of its own moves a synchronous handle's
// position; this puts it back, as POSIX's pread and pwrite leave it.
class KeptPosition {
 public:
  explicit KeptPosition(HANDLE handle) : handle_(handle) {
    LONG high = 0;
    Guarded([&] {
      DWORD low = SetFilePointer(handle_, 0, &high, FILE_CURRENT);
      position_ = (static_cast<int64_t>(high) << 32) | low;
    });
  }
  ~KeptPosition() { SeekGuarded(handle_, position_); }
  KeptPosition(const KeptPosition&) = delete;
  KeptPosition& operator=(const KeptPosition&) = delete;

 private:
  HANDLE handle_;
  int64_t position_ = 0;
};


// Where the first folder below the root of the full path `path` ends:
// after "C:\", "\\server\share\", or a "\\?\" prefix and the part that
// follows it ("\\?\C:\", "\\?\unix\"), none of which is made.
size_t FirstFolderEnd(const std::string& path) {
  size_t root = 0;
  if (path.compare(0, 4, "\\\\?\\") == 0) {
    root = path.find('\\', 4);
  } else if (path.compare(0, 2, "\\\\") == 0) {
    root = path.find('\\', path.find('\\', 2) + 1);
  } else {
    root = path.find('\\');
  }
  return root == std::string::npos ? root : path.find('\\', root + 1);
}

// A drive ("C:") or a folder ("C:\dir\") stands for all of its entries.
std::string SearchPattern(const char* pattern) {
  std::string whole(pattern);
  if (!whole.empty() && (whole.back() == ':' || whole.back() == '\\'))
    whole += "*.*";
  return whole;
}

int64_t Nanoseconds(const FILETIME& time) {
  return UnixNanoseconds(time.dwHighDateTime, time.dwLowDateTime);
}

void TakeEntry(const WIN32_FIND_DATAA& data, DirEntry* entry) {
  entry->name = data.cFileName;
  entry->attributes = data.dwFileAttributes;
  entry->last_used = std::max(Nanoseconds(data.ftLastAccessTime),
                              Nanoseconds(data.ftLastWriteTime));
}

int InfoOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  BOOL ok = FALSE;
  DWORD error =
      Guarded([&] {
        if (!Failing(kIdentify)) ok = GetFileInformationByHandle(handle, info);
      });
  return Verdict(ok, error);
}

// The volume and index that name one file, whatever name it was opened by.
FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) |
              info.nFileIndexLow};
}

// Only a disk file is ever written: a device (NUL, CON, COM1) or a named
// pipe could swallow the message or block.
int RefuseNonDisk(HANDLE handle) {
  DWORD type = FILE_TYPE_UNKNOWN;
  // The answer is used as it comes; a failure of this call is ignored.
  Guarded([&] {
    if (!Failing(kKind)) type = GetFileType(handle);
  });
  return type == FILE_TYPE_DISK ? 0 : ERROR_BAD_FILE_TYPE;
}

// A device name (NUL, LPT1, COM5.eml), in any folder, stands for the
// device: its full path is \\.\<device>, whether anything is behind it or
// not.
bool IsDeviceName(const char* name) {
  char full[MAX_PATH];
  DWORD length =
      Failing(kLook) ? 0 : GetFullPathNameA(name, sizeof full, full, nullptr);
  return length >= 4 && length < sizeof full &&
         std::strncmp(full, "\\\\.\\", 4) == 0;
}

// The folder that holds `name`, as a full path ("C:\" for a name in a
// drive's root); empty when it cannot be told.
std::string FolderOfName(const char* name) {
  char full[MAX_PATH];
  DWORD length = GetFullPathNameA(name, sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) return "";
  std::string whole(full, length);
  size_t cut = whole.find_last_of('\\');
  if (cut == std::string::npos) return "";
  return whole.substr(0, cut == 2 && whole[1] == ':' ? 3 : cut);
}

// A name with a wildcard is invalid, and so names no file.
bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME;
}

// What a search that found nothing met: no such entry or folder, or no
// more entries, is nothing found; anything else is the search's failure.
int NothingFound(int error) {
  return IsMissing(static_cast<DWORD>(error)) || error == ERROR_NO_MORE_FILES ? kNoFile
                                                                               : error;
}

HANDLE OpenToLook(const char* name, DWORD access, DWORD* error) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  *error = Guarded([&] {
    if (Failing(kOpen)) return;
    handle = CreateFileA(name, access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  });
  return handle;
}

// `name` in full; empty when it does not fit.
std::string FullName(const char* name) {
  char full[MAX_PATH];
  DWORD length = GetFullPathNameA(name, sizeof full, full, nullptr);
  return length == 0 || length >= sizeof full ? std::string() : full;
}

// Whether `name`, whose file `handle` is open, is a Unix symbolic link,
// under Wine.
bool IsUnixLinkOpen(const char* name, HANDLE handle) {
  std::string full = FullName(name);
  return !full.empty() && IsUnixLink(full.c_str(), handle);
}

// Takes the read-only attribute off `name`, where it is set.
void MakeWritable(const char* name) {
  DWORD attributes = GetFileAttributesA(name);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesA(name, attributes & ~FILE_ATTRIBUTE_READONLY);
}

// Under Wine, where a Linux program that holds a file (a reader showing
// it) shows only by its fcntl lock: a whole-file lock on `name`'s file,
// kept until the file is gone, so that no such holder takes it between
// the look and the deletion. Held when another process's lock stands in
// the way; a file that cannot be opened or locked for any other reason is
// left to the deletion's own verdict.
class DeletionLock {
 public:
  explicit DeletionLock(const char* name) {
    DWORD error = 0;
    handle_ = OpenToLook(name, GENERIC_READ | GENERIC_WRITE, &error);
    if (handle_ == INVALID_HANDLE_VALUE && !IsMissing(error))
      handle_ = OpenToLook(name, GENERIC_READ, &error);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    held_ = RefuseNonDisk(handle_) == 0 && LockWhole(handle_) == kHeldElsewhere;
  }
  ~DeletionLock() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseGuarded(handle_);
  }
  DeletionLock(const DeletionLock&) = delete;
  DeletionLock& operator=(const DeletionLock&) = delete;

  bool HeldElsewhere() const { return held_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool held_ = false;
};

// Under Wine a Unix symbolic link at `name`, which DeleteFileA follows:
// it would delete the file the link leads to, never the link.
bool IsUnixLinkName(const char* name) {
  if (!UnderWine()) return false;
  DWORD opened = 0;
  HANDLE handle = OpenToLook(FullName(name).c_str(), 0, &opened);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool link = IsUnixLinkOpen(name, handle);
  CloseGuarded(handle);
  return link;
}

// Whether nothing is at `name` under Wine, which follows a Unix link: a
// link that leads nowhere shows so too.
bool NothingAt(const char* name) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  DWORD error = Guarded([&] { attributes = GetFileAttributesA(name); });
  return attributes == INVALID_FILE_ATTRIBUTES &&
         (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

// Where the file an open made lies: under Wine, behind a Unix link that
// led nowhere, the file Wine made there, which is the one to remove (the
// link itself is never deleted there).
std::string MadeAt(const char* name, HANDLE handle) {
  if (!UnderWine() || !IsUnixLinkOpen(name, handle)) return name;
  std::string behind = FinalPath(FullName(name).c_str());
  return behind.empty() ? name : behind;
}

// Opens `handle`'s file for use, or says why it must not be.
int Admit(HANDLE handle, Opening opening, OpenedFile* file) {
  if (int error = RefuseNonDisk(handle); error != 0) return error;
  BY_HANDLE_FILE_INFORMATION info;
  if (int error = InfoOf(handle, &info); error != 0) return error;
  file->id = IdOf(info);
  if (int error = SeekGuarded(handle, 0); error != 0) return error;
  if (!UnderWine()) return 0;
  if (int error = LockWhole(handle); error != 0) return error;
  if (opening == Opening::kAppendOrCreate && !g_appending.Add(handle))
    return ERROR_TOO_MANY_OPEN_FILES;
  return 0;
}

// A regular disk file that is there, never reached through a link or
// another reparse point, nor under Wine through a Unix symbolic link,
// which Wine follows as if it were the file. Windows names a file's owner
// by a security descriptor that FAT has none of; what a user may open is
// the user's here.
HANDLE OpenOwnHandle(const char* name, DWORD access, DWORD* error) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  *error = Guarded([&] {
    if (Failing(kOpen)) return;
    handle = CreateFileA(name, access, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  });
  return handle;
}

bool IsPlainFile(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  constexpr DWORD kNotPlain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  return RefuseNonDisk(handle) == 0 && InfoOf(handle, info) == 0 &&
         (info->dwFileAttributes & kNotPlain) == 0;
}

// `held`: locked as every other open is, under Wine. Own or plain are one
// here (see OpenOwnHandle).
int OpenPlain(const char* name, bool held, OpenedFile* file) {
  DWORD error = 0;
  HANDLE handle = OpenOwnHandle(name, GENERIC_READ | GENERIC_WRITE, &error);
  if (handle == INVALID_HANDLE_VALUE && !IsHeld(error) && !IsMissing(error))
    handle = OpenOwnHandle(name, GENERIC_READ, &error);
  if (handle == INVALID_HANDLE_VALUE)
    return IsMissing(error) ? kNoFile : OpenFailure(error);
  BY_HANDLE_FILE_INFORMATION info;
  if (!IsPlainFile(handle, &info) || (UnderWine() && IsUnixLink(name, handle))) {
    CloseGuarded(handle);
    return kNotOwnFile;
  }
  if (int error = held && UnderWine() ? LockWhole(handle) : 0; error != 0) {
    CloseGuarded(handle);
    return error;
  }
  file->id = IdOf(info);
  file->handle = AsValue(handle);
  return 0;
}

// What is at the new name of a move or link: nothing was replaced.
int Placed(BOOL ok, DWORD error) {
  if (ok != FALSE) return 0;
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
             ? kNameTaken
             : Failure(error);
}

int MoveGuarded(const char* from, const char* to, DWORD flags) {
  BOOL ok = FALSE;
  DWORD error = Guarded([&] {
    if (!Failing(kMove)) ok = MoveFileExA(from, to, flags);
  });
  return Placed(ok, error);
}

// Under Wine a hard link is link(), which refuses anything at `to` in
// one step; MoveFileExA without replacing is a look and then a rename
// there, which another program can slip a file in between.
int HardLink(const char* from, const char* to) {
  BOOL ok = FALSE;
  DWORD error = Guarded([&] {
    if (!Failing(kMove)) ok = CreateHardLinkA(to, from, nullptr);
  });
  return Placed(ok, error);
}

// Where the file system has no hard links (vfat) under Wine: the new name
// is taken by an exclusive creation, which refuses anything there in one
// step, and the file is then moved over that empty file of this run's.
int ReserveAndMove(const char* from, const char* to) {
  DWORD error = 0;
  HANDLE made = CreateUnshared(to, GENERIC_WRITE, &error, CREATE_NEW);
  if (made == INVALID_HANDLE_VALUE)
    return error == ERROR_FILE_EXISTS ? kNameTaken : OpenFailure(error);
  BY_HANDLE_FILE_INFORMATION info;
  int identified = InfoOf(made, &info);
  CloseGuarded(made);
  int moved = MoveGuarded(from, to, MOVEFILE_REPLACE_EXISTING);
  // Only the empty file made here goes again, never another's.
  if (moved != 0 && identified == 0) HostFileSystem().RemoveIfSame(to, IdOf(info));
  return moved;
}

class Win32FileSystem : public FileSystem {
 public:
  // CREATE_NEW fails on anything at the name, a link that leads nowhere
  // included, which OPEN_ALWAYS would follow and create a file behind. On
  // Windows no other process writes a file held without sharing, so an
  // append needs no mode of its own there: the end measured is the end.
  int Open(const char* name, Opening opening, OpenedFile* file) override {
    DWORD error = 0;
    *file = OpenedFile();
    if (opening == Opening::kOwnFileOnly || opening == Opening::kOwnFileHeld ||
        opening == Opening::kPlainFileOnly)
      return OpenPlain(name, opening == Opening::kOwnFileHeld, file);
    // Wine calls a file it made behind a Unix link that led nowhere one
    // that was there: a look first tells that case.
    const bool nothing = UnderWine() && opening == Opening::kAppendOrCreate &&
                         NothingAt(name);
    HANDLE handle =
        opening == Opening::kCreateOnly
            ? CreateUnshared(name, GENERIC_READ | GENERIC_WRITE, &error,
                             CREATE_NEW)
            : CreateEitherWay(name,
                              opening == Opening::kExistingOnly ? OPEN_EXISTING
                                                                : OPEN_ALWAYS,
                              &error);
    if (handle == INVALID_HANDLE_VALUE) return OpenFailure(error);
    // OPEN_ALWAYS leaves ERROR_ALREADY_EXISTS for a file that was there.
    file->created = opening != Opening::kExistingOnly &&
                    (error != ERROR_ALREADY_EXISTS ||
                     (nothing && IsUnixLinkOpen(name, handle)));
    if (file->created) file->made_at = MadeAt(name, handle);
    if (int refused = Admit(handle, opening, file); refused != 0) {
      // A file this open made and whose identity it could not take is told
      // by a second look, or stays: nothing else proves it is this run's.
      // One that another program locked as soon as it was made is no
      // longer this run's alone to remove.
      BY_HANDLE_FILE_INFORMATION info;
      if (file->created && file->id == FileId() && InfoOf(handle, &info) == 0)
        file->id = IdOf(info);
      g_appending.Remove(handle);
      CloseGuarded(handle);
      if (file->created && file->id != FileId() && refused != kHeldElsewhere)
        RemoveIfSame(name, file->id);
      *file = OpenedFile();
      return refused;
    }
    file->handle = AsValue(handle);
    return 0;
  }

  // Windows programs keep no lock files beside a mailbox: the mailbox held
  // without sharing is the lock. Under Wine the lock is made as Linux mail
  // programs make it, with liblockfile's rules: another program's lock is
  // honoured while it holds, and one that no longer holds is broken (only
  // while it is still the file judged) and made anew once.
  int LockName(const char* lock, FileId* id) override {
    if (!UnderWine()) return ERROR_NOT_SUPPORTED;
    for (int attempt = 0; attempt < 2; ++attempt) {
      FileFacts found;
      if (int error = Inspect(lock, &found); error != 0) return error;
      // Anything else in its place holds the mailbox as a lock would.
      if (found.exists && (!found.disk || DotLockHolds(lock, found.modified)))
        return kHeldElsewhere;
      if (found.exists && RemoveIfSame(lock, found.id) != 0)
        return kHeldElsewhere;
      int made = MakeDotLock(lock);
      if (made == 0) return Claim(lock, id);
      if (made != ERROR_FILE_EXISTS) return made;
    }
    return kHeldElsewhere;
  }
  int UnlockName(const char* lock, const FileId& id) override {
    if (!UnderWine()) return 0;
    if (!DotLockIsOurs(lock)) return ERROR_FILE_EXISTS;
    return RemoveIfSame(lock, id);
  }
  int TouchName(const char* lock, const FileId& id) override {
    if (!UnderWine()) return 0;
    FileFacts found;
    if (int error = Inspect(lock, &found); error != 0) return error;
    if (!found.exists || found.id != id || !DotLockIsOurs(lock))
      return ERROR_FILE_EXISTS;
    return TouchDotLock(lock);
  }
  // A folder's entries are the file system's own journal's to keep on
  // Windows. Under Wine they lie on a Linux file system, which keeps a new
  // entry (the journal's, a Maildir file's in new/) through a power cut
  // only once its folder is flushed: Wine flushes a folder's handle that
  // may write as fsync flushes the folder.
  int FlushFolderOf(const char* name) override {
    if (!UnderWine()) return 0;
    std::string folder = FolderOfName(name);
    if (folder.empty()) return ERROR_INVALID_NAME;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = Guarded([&] {
      if (!Failing(kOpen))
        handle = CreateFileA(folder.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
    });
    if (handle == INVALID_HANDLE_VALUE) return Failure(error);
    BOOL ok = FALSE;
    error = Guarded([&] {
      if (!Failing(kFlush)) ok = FlushFileBuffers(handle);
    });
    CloseGuarded(handle);
    return Verdict(ok, error);
  }

  // Under Wine a file without its owner's write bit carries the read-only
  // attribute, which DeleteFileA refuses where unlink would not: procmail
  // makes its dot locks so (0444). The attribute goes first, so that such
  // a file (a stale lock) goes as natively.
  int RemoveIfSame(const char* name, const FileId& id) override {
    FileFacts facts;
    if (int error = Inspect(name, &facts); error != 0) return error;
    if (!facts.exists || facts.id != id || IsUnixLinkName(name))
      return ERROR_FILE_EXISTS;
    if (UnderWine()) Guarded([&] { MakeWritable(name); });
    return !Failing(kDelete) && DeleteFileA(name) != FALSE
               ? 0
               : static_cast<int>(kUnexplained);
  }

  int Inspect(const char* name, FileFacts* facts) override {
    *facts = FileFacts();
    if (IsDeviceName(name)) {
      facts->exists = true;
      return 0;
    }
    DWORD opened = 0;
    // No access asked, so neither sharing nor a held file stands in the
    // way; folders open too, to be told apart. A console name wants to be
    // read.
    HANDLE handle = OpenToLook(name, 0, &opened);
    if (handle == INVALID_HANDLE_VALUE && !IsMissing(opened))
      handle = OpenToLook(name, GENERIC_READ, &opened);
    if (handle == INVALID_HANDLE_VALUE) {
      return IsMissing(opened) ? 0 : Failure(opened);
    }
    facts->exists = true;
    // A device has no file identity to ask for.
    int error = 0;
    if (RefuseNonDisk(handle) == 0) {
      BY_HANDLE_FILE_INFORMATION info;
      error = InfoOf(handle, &info);
      if (error == 0) {
        facts->id = IdOf(info);
        facts->folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        facts->disk = !facts->folder;
        facts->modified = Nanoseconds(info.ftLastWriteTime);
        facts->links = info.nNumberOfLinks;
      }
    }
    CloseGuarded(handle);
    return error;
  }

  int Read(FileHandle file, char* buffer, size_t count, size_t* got) override {
    DWORD asked = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
    DWORD moved = 0;
    BOOL ok = FALSE;
    DWORD error = Guarded(
        [&] {
          if (!Failing(kRead))
            ok = ReadFile(AsHandle(file), buffer, asked, &moved, nullptr);
        });
    int verdict = Verdict(ok, error);
    if (verdict == 0) *got = moved;
    return verdict;
  }

  int Write(FileHandle file, const char* data, size_t count) override {
    OVERLAPPED end = {};
    end.Offset = end.OffsetHigh = kAtTheEnd;
    bool append = g_appending.Has(AsHandle(file));
    return WriteWhole(AsHandle(file), data, count, append ? &end : nullptr);
  }

  int ReadAt(FileHandle file, uint64_t offset, char* buffer,
             size_t count) override {
    KeptPosition kept(AsHandle(file));
    while (count > 0) {
      OVERLAPPED at = At(offset);
      DWORD asked = count > MAXDWORD ? MAXDWORD : static_cast<DWORD>(count);
      DWORD moved = 0;
      BOOL ok = FALSE;
      DWORD error = Guarded([&] {
        if (!Failing(kRead))
          ok = ReadFile(AsHandle(file), buffer, asked, &moved, &at);
      });
      if (int verdict = Verdict(ok, error); verdict != 0) return verdict;
      if (moved == 0) return ERROR_HANDLE_EOF;
      buffer += moved;
      offset += moved;
      count -= moved;
    }
    return 0;
  }

  // At an offset of its own, never at the end as an append's writes are.
  int WriteAt(FileHandle file, uint64_t offset, const char* data,
              size_t count) override {
    KeptPosition kept(AsHandle(file));
    OVERLAPPED at = At(offset);
    return WriteWhole(AsHandle(file), data, count, &at);
  }

  int Size(FileHandle file, uint64_t* size) override {
    DWORD high = 0;
    DWORD low = 0;
    // A low part of INVALID_FILE_SIZE is a true size when no error is left.
    DWORD error = Guarded([&] {
      if (!Failing(kSize)) low = GetFileSize(AsHandle(file), &high);
    });
    if (error != 0) return static_cast<int>(error);
    *size = (static_cast<uint64_t>(high) << 32) | low;
    return 0;
  }

  int Seek(FileHandle file, int64_t offset) override {
    return SeekGuarded(AsHandle(file), offset);
  }

  // No cut where the move to `length` failed: the end would land wherever
  // the position was.
  int Truncate(FileHandle file, uint64_t length) override {
    if (int seek = SeekGuarded(AsHandle(file), static_cast<int64_t>(length));
        seek != 0)
      return seek;
    BOOL ok = FALSE;
    DWORD error = Guarded([&] {
      if (!Failing(kTruncate)) ok = SetEndOfFile(AsHandle(file));
    });
    return Verdict(ok, error);
  }

  int Flush(FileHandle file) override {
    BOOL ok = FALSE;
    DWORD error = Guarded([&] {
      if (!Failing(kFlush)) ok = FlushFileBuffers(AsHandle(file));
    });
    return Verdict(ok, error);
  }

  int Close(FileHandle file) override {
    g_appending.Remove(AsHandle(file));
    return CloseGuarded(AsHandle(file));
  }

  int Remove(const char* name) override {
    // A Unix link is left as it is, as a file that cannot be deleted.
    if (IsUnixLinkName(name)) return ERROR_ACCESS_DENIED;
    std::optional<DeletionLock> lock;
    if (UnderWine() && lock.emplace(name).HeldElsewhere()) return kHeldElsewhere;
    // Outside the guard: the error mode stays, and the last error is
    // neither cleared first nor read afterwards. Only TRUE itself means
    // that the file is gone (under Wine once the lock's handle closes).
    return !Failing(kDelete) && DeleteFileA(name) == TRUE
               ? 0
               : static_cast<int>(kUnexplained);
  }

  // Each missing part made in turn from the first folder below the root;
  // one that is there already is taken as it is.
  int MakeFolders(const char* path) override {
    const std::string whole(path);
    for (size_t end = FirstFolderEnd(whole);; end = whole.find('\\', end + 1)) {
      const std::string part = whole.substr(0, end);
      BOOL made = FALSE;
      auto* security =
          static_cast<SECURITY_ATTRIBUTES*>(UnderWine() ? OwnerOnlyFolder() : nullptr);
      DWORD error = Guarded([&] {
        if (!Failing(kMakeFolder)) made = CreateDirectoryA(part.c_str(), security);
      });
      if (made == FALSE && error != ERROR_ALREADY_EXISTS) return Failure(error);
      // Under Wine a folder made is on the disk only once the folder above
      // it is flushed (see the POSIX file system).
      if (made != FALSE) (void)FlushFolderOf(part.c_str());
      if (end == std::string::npos) break;
    }
    FileFacts facts;
    if (int error = Inspect(path, &facts); error != 0) return error;
    return facts.folder ? 0 : ERROR_DIRECTORY;
  }

  // Windows names a file's owner by a security descriptor that FAT has
  // none of, and Wine tells only whether a Unix file is this user's: what
  // this user may open is acted on.
  int OwnerMayWrite(const char*, FileHandle, FileHandle) override { return 0; }
  // A file takes its folder's permissions on Windows.
  int ShareAs(const char*, FileHandle, FileHandle) override { return 0; }

  int FindFirst(const char* pattern, SearchHandle* search,
                DirEntry* entry) override {
    std::string whole = SearchPattern(pattern);
    WIN32_FIND_DATAA data;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error =
        Guarded([&] {
          if (!Failing(kSearch)) handle = FindFirstFileA(whole.c_str(), &data);
        });
    if (handle == INVALID_HANDLE_VALUE) return NothingFound(Failure(error));
    *search = handle;
    TakeEntry(data, entry);
    return 0;
  }

  int FindNext(SearchHandle search, DirEntry* entry) override {
    WIN32_FIND_DATAA data;
    BOOL ok = FALSE;
    DWORD error = Guarded([&] {
      if (!Failing(kSearch)) ok = FindNextFileA(search, &data);
    });
    int verdict = Verdict(ok, error);
    if (verdict == 0) TakeEntry(data, entry);
    return NothingFound(verdict);
  }

  void FindClose(SearchHandle search) override {
    Guarded([&] { ::FindClose(search); });
  }

  // A search's entries carry their attributes: no look an entry.
  int ListFolder(const char* folder, std::vector<DirEntry>* entries) override {
    entries->clear();
    std::string pattern = folder;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/')
      pattern += '\\';
    SearchHandle search = nullptr;
    DirEntry entry;
    if (int error = FindFirst(pattern.c_str(), &search, &entry); error != 0)
      return error;
    int error = 0;
    do {
      if (entry.name == "." || entry.name == "..") continue;
      entry.last_used = 0;
      entries->push_back(entry);
    } while ((error = FindNext(search, &entry)) == 0);
    FindClose(search);
    return error == kNoFile ? 0 : error;
  }

  // On Windows, without MOVEFILE_REPLACE_EXISTING anything at `to` fails
  // the move in the file system itself; nor may it copy to another volume.
  // Under Wine a hard link, then the old name removed. Judged by the
  // answer: a move that was made is never taken for a failure.
  int MoveWithoutReplace(const char* from, const char* to) override {
    if (!UnderWine()) return MoveGuarded(from, to, 0);
    int linked = HardLink(from, to);
    if (linked == 0) {
      Remove(from);
      return 0;
    }
    return linked == kNameTaken ? linked : ReserveAndMove(from, to);
  }

 private:
  // The lock just made is this run's: its identity, for UnlockName and the
  // early end, which remove it only while it is still this file.
  int Claim(const char* lock, FileId* id) {
    FileFacts made;
    int error = Inspect(lock, &made);
    if (error != 0 || !made.exists) {
      Remove(lock);
      return error != 0 ? error : static_cast<int>(kUnexplained);
    }
    *id = made.id;
    return 0;
  }
};

}  // namespace

FileSystem& HostFileSystem() {
  static Win32FileSystem files;
  return files;
}

// Every call of the table is made here or beside Wine.
bool fault::Makes(Call) { return true; }

// As a refusing system does for a file it will not let this user touch.
void fault::LeaveRefusal() { SetLastError(ERROR_ACCESS_DENIED); }

}  // namespace msglift
