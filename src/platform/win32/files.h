// What the Win32 file system's files share (file_system.cc, search.cc and
// the file system's parts under Wine, wine_files.cc and wine_dot_lock.cc):
// the guarded calls' verdicts, a handle's travel through the interface, the
// opens, closes and looks every part makes, and the parts that FileSystem's
// calls hand on to the file of their concern.
#ifndef MSGLIFT_PLATFORM_WIN32_FILES_H_
#define MSGLIFT_PLATFORM_WIN32_FILES_H_

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/win32/windows_api.h"

namespace msglift::win32 {

// Stands for a refusal that left no last error, so that no stale buffer,
// count or entry is ever taken for an answer.
constexpr DWORD kUnexplained = ERROR_GEN_FAILURE;

inline int Failure(DWORD error) {
  return static_cast<int>(error != 0 ? error : kUnexplained);
}

// The guard's verdict on a call that also answered TRUE or FALSE.
inline int Verdict(BOOL ok, DWORD error) {
  if (error != 0) return static_cast<int>(error);
  return ok != FALSE ? 0 : static_cast<int>(kUnexplained);
}

// Handles travel through the interface as integers of pointer size.
inline HANDLE AsHandle(intptr_t value) { return std::bit_cast<HANDLE>(value); }
inline intptr_t AsValue(HANDLE handle) { return std::bit_cast<intptr_t>(handle); }

// Another process has the file open without the sharing this open asks, or
// holds a lock on it.
inline bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// A name with a wildcard is invalid, and so names no file.
inline bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME;
}

// A FILETIME (100 ns steps from 1601 on, in its two halves) in nanoseconds
// from 1970 on, as FileFacts counts times on every system: 64 bits hold
// that until 2262, where they would not hold nanoseconds from 1601. A time
// before 1970 counts as 1970.
int64_t UnixNanoseconds(uint32_t high, uint32_t low);
inline int64_t Nanoseconds(const FILETIME& time) {
  return UnixNanoseconds(time.dwHighDateTime, time.dwLowDateTime);
}

inline int OpenFailure(DWORD error) {
  return IsHeld(error) ? kHeldElsewhere : Failure(error);
}

// Without FILE_FLAG_BACKUP_SEMANTICS a folder never opens. An existing file
// opens although ERROR_ALREADY_EXISTS is left as the last error. A file
// made under Wine is the user's alone (mode 0600 less the umask), as Linux
// mail programs make theirs; on Windows the user's own folders keep it
// private already.
HANDLE CreateUnshared(const char* name, DWORD access, DWORD* error,
                      DWORD disposition = OPEN_ALWAYS);

// The whole file, as far as a lock can reach, for as long as the handle
// is open: Wine takes its server's fcntl lock, a write lock on a handle
// that may write and a read lock on one that may only read, keeps it while
// any handle for the file stays open, and gives it up when this one closes
// or the process ends. LockFile, not LockFileEx, which under Wine prints a
// "fixme" line on every run's standard error. Only a conflict counts as
// held; any other refusal keeps its own number.
int LockWhole(HANDLE handle);

int CloseGuarded(HANDLE handle);

int InfoOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info);

// The volume and index that name one file, whatever name it was opened by.
FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info);

// Only a disk file is ever written: a device (NUL, CON, COM1) or a named
// pipe could swallow the message or block.
int RefuseNonDisk(HANDLE handle);

HANDLE OpenToLook(const char* name, DWORD access, DWORD* error);

// `name` in full; empty when it does not fit.
std::string FullName(const char* name);

// What is at the new name of a move or link: nothing was replaced.
int Placed(BOOL ok, DWORD error);

int MoveGuarded(const char* from, const char* to, DWORD flags);

// Under Wine (wine_files.cc): the handles opened to append, every write to
// which goes to the end. Kept without a lock: the early end closes a handle
// from the control handler's thread.
bool AddAppending(HANDLE handle);  // false when the table is full
void RemoveAppending(HANDLE handle);
bool Appending(HANDLE handle);

// Under Wine, where a Linux program that holds a file (a reader showing
// it) shows only by its fcntl lock: a whole-file lock on `name`'s file,
// kept until the file is gone, so that no such holder takes it between
// the look and the deletion. Held when another process's lock stands in
// the way; a file that cannot be opened or locked for any other reason is
// left to the deletion's own verdict.
class DeletionLock {
 public:
  explicit DeletionLock(const char* name);
  ~DeletionLock();
  DeletionLock(const DeletionLock&) = delete;
  DeletionLock& operator=(const DeletionLock&) = delete;

  bool HeldElsewhere() const { return held_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool held_ = false;
};

// Under Wine a Unix symbolic link at `name`, which DeleteFileA follows:
// it would delete the file the link leads to, never the link. False
// outside Wine.
bool IsUnixLinkName(const char* name);
// Whether `name`, whose file `handle` is open, is a Unix symbolic link,
// under Wine.
bool IsUnixLinkOpen(const char* name, HANDLE handle);
// Whether nothing is at `name` under Wine, which follows a Unix link: a
// link that leads nowhere shows so too.
bool NothingAt(const char* name);
// Where the file an open made lies: under Wine, behind a Unix link that
// led nowhere, the file Wine made there, which is the one to remove (the
// link itself is never deleted there).
std::string MadeAt(const char* name, HANDLE handle);
// Takes the read-only attribute off `name`, where it is set.
void MakeWritable(const char* name);
// FileSystem's FlushFolderOf under Wine.
int FlushFolderUnderWine(const char* name);
// FileSystem's MoveWithoutReplace under Wine: a hard link, or where the
// file system has none, an exclusive creation of `to` and the move over it;
// `from` stays where it was linked.
int HardLink(const char* from, const char* to);
int ReserveAndMove(const char* from, const char* to);

// FileSystem's LockName, UnlockName and TouchName under Wine, over the
// host's file system (wine_dot_lock.cc).
int LockDotName(const char* lock, FileId* id);
int UnlockDotName(const char* lock, const FileId& id);
int TouchDotName(const char* lock, const FileId& id);

}  // namespace msglift::win32

#endif  // MSGLIFT_PLATFORM_WIN32_FILES_H_
