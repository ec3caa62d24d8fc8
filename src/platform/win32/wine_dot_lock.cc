// The dot lock beside a mailbox under Wine, as FileSystem's LockName,
// UnlockName and TouchName take, give up and touch it: made as Linux mail
// programs make it, with liblockfile's rules (platform/dot_lock.h), over
// the host's file system.
#include "platform/file_system.h"
#include "platform/win32/files.h"
#include "platform/win32/wine.h"

namespace msglift::win32 {

namespace {

// The lock just made is this run's: its identity, for UnlockName and the
// early end, which remove it only while it is still this file.
int Claim(FileSystem& files, const char* lock, FileId* id) {
  FileFacts made;
  int error = files.Inspect(lock, &made);
  if (error != 0 || !made.exists) {
    // One left holds only while this run lives: its pid is in it.
    static_cast<void>(files.Remove(lock));
    return error != 0 ? error : static_cast<int>(kUnexplained);
  }
  *id = made.id;
  return 0;
}

}  // namespace

// Windows programs keep no lock files beside a mailbox: the mailbox held
// without sharing is the lock. Under Wine the lock is made as Linux mail
// programs make it, with liblockfile's rules: another program's lock is
// honoured while it holds, and one that no longer holds is broken (only
// while it is still the file judged) and made anew once.
int LockDotName(const char* lock, FileId* id) {
  FileSystem& files = HostFileSystem();
  if (!UnderWine()) return ERROR_NOT_SUPPORTED;
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileFacts found;
    if (int error = files.Inspect(lock, &found); error != 0) return error;
    // Anything else in its place holds the mailbox as a lock would.
    if (found.exists && (!found.disk || DotLockHolds(lock, found.modified)))
      return kHeldElsewhere;
    if (found.exists && files.RemoveIfSame(lock, found.id) != 0)
      return kHeldElsewhere;
    int made = MakeDotLock(lock);
    if (made == 0) return Claim(files, lock, id);
    if (made != ERROR_FILE_EXISTS) return made;
  }
  return kHeldElsewhere;
}

int UnlockDotName(const char* lock, const FileId& id) {
  if (!UnderWine()) return 0;
  if (!DotLockIsOurs(lock)) return ERROR_FILE_EXISTS;
  return HostFileSystem().RemoveIfSame(lock, id);
}

int TouchDotName(const char* lock, const FileId& id) {
  if (!UnderWine()) return 0;
  FileFacts found;
  if (int error = HostFileSystem().Inspect(lock, &found); error != 0) return error;
  if (!found.exists || found.id != id || !DotLockIsOurs(lock))
    return ERROR_FILE_EXISTS;
  return TouchDotLock(lock);
}

}  // namespace msglift::win32
