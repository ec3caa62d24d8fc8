// The file system on Windows: the ANSI file calls, each through the
// system-call guard, except the deletion, which is made directly.
//
// Under Wine the files are shared with Linux programs, which see neither a
// no-sharing open nor anything else Windows programs keep to. There, as
// the Linux mail programs do, an opened file is locked whole (LockFile,
// which Wine turns into an fcntl lock of its server's), a dot lock goes
// beside a mailbox (wine_dot_lock.cc), and each write to a file opened to
// append lands at its end as it is then. Windows itself is left as it
// was: no Windows program honours a dot lock, and its byte-range locks
// would also bar this program's own other handles from the file. What it
// does under Wine alone lies in wine_files.cc and wine_dot_lock.cc, its
// searches in search.cc.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_table.h"
#include "platform/file_system.h"
#include "platform/host_search.h"
#include "platform/win32/files.h"
#include "platform/win32/guard.h"
#include "platform/win32/windows_api.h"
#include "platform/win32/wine.h"

namespace msglift {

namespace {

using namespace fault;
using namespace win32;

// Read and write, or read alone when writing is refused. A file held
// elsewhere is no file to read alone: its holder may let go between the
// two tries, and the file would then open for reading only.
HANDLE CreateEitherWay(const char* name, DWORD disposition, DWORD* error) {
  HANDLE handle = CreateUnshared(name, GENERIC_READ | GENERIC_WRITE, error,
                                 disposition);
  if (handle != INVALID_HANDLE_VALUE || IsHeld(*error)) return handle;
  return CreateUnshared(name, GENERIC_READ, error, disposition);
}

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

// Opens `handle`'s file for use, or says why it must not be.
int Admit(HANDLE handle, Opening opening, OpenedFile* file) {
  if (int error = RefuseNonDisk(handle); error != 0) return error;
  BY_HANDLE_FILE_INFORMATION info;
  if (int error = InfoOf(handle, &info); error != 0) return error;
  file->id = IdOf(info);
  if (int error = SeekGuarded(handle, 0); error != 0) return error;
  if (!UnderWine()) return 0;
  if (int error = LockWhole(handle); error != 0) return error;
  if (opening == Opening::kAppendOrCreate && !AddAppending(handle))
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

// The searches come from HostSearches (search.cc).
class Win32FileSystem : public HostSearches {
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
      RemoveAppending(handle);
      CloseGuarded(handle);
      if (file->created && file->id != FileId() && refused != kHeldElsewhere)
        RemoveIfSame(name, file->id);
      *file = OpenedFile();
      return refused;
    }
    file->handle = AsValue(handle);
    return 0;
  }

  // A folder's entries are the file system's own journal's to keep on
  // Windows; under Wine they lie on a Linux file system (wine_files.cc).
  // Windows programs keep no lock files beside a mailbox: the mailbox held
  // without sharing is the lock. Under Wine it is made as Linux mail
  // programs make it (wine_dot_lock.cc).
  int LockName(const char* lock, FileId* id) override {
    return UnderWine() ? LockDotName(lock, id) : ERROR_NOT_SUPPORTED;
  }
  int UnlockName(const char* lock, const FileId& id) override {
    return UnderWine() ? UnlockDotName(lock, id) : 0;
  }
  int TouchName(const char* lock, const FileId& id) override {
    return UnderWine() ? TouchDotName(lock, id) : 0;
  }
  int FlushFolderOf(const char* name) override {
    return UnderWine() ? FlushFolderUnderWine(name) : 0;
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
    bool append = Appending(AsHandle(file));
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
    RemoveAppending(AsHandle(file));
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
