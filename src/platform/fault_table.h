// The system calls underneath the host's file system, by what each does,
// so that a test can make one of them fail as if the system had refused
// it (FailSystemCall in file_system.h). The table and its counts are the
// same on every platform; each platform's file system says which of the
// calls it makes and what error a refusal leaves.
#ifndef MSGLIFT_PLATFORM_FAULT_TABLE_H_
#define MSGLIFT_PLATFORM_FAULT_TABLE_H_

namespace msglift::fault {

// By what each does: the POSIX calls, then the Windows ones.
enum Call {
  kOpen,      // open; CreateFileA
  kIdentify,  // fstat; GetFileInformationByHandle
  kLook,      // stat, lstat; GetFullPathNameA, a final path under Wine
  kKind,      // GetFileType
  kRead,      // read, pread; ReadFile
  kWrite,     // write, pwrite; WriteFile
  kSeek,      // lseek; SetFilePointer
  kSize,      // GetFileSize (POSIX measures by fstat: kIdentify)
  kTruncate,  // ftruncate; SetEndOfFile
  kFlush,     // fsync; FlushFileBuffers
  kClose,     // close; CloseHandle
  kDelete,    // unlink; DeleteFileA
  kSearch,    // opendir; FindFirstFileA, FindNextFileA
  kLock,      // fcntl, flock; LockFile
  kLockFile,  // liblockfile; under Wine the dot lock made, its pid written,
              // another's read
  kProc,      // a look at the Unix processes (\proc)
  kWine,      // the look for Wine's own export
  kMove,      // renameat2, link; MoveFileExA, CreateHardLinkA
  kSpawn,     // the start of a Unix program, under Wine (the run that
              // makes the desktop's request)
  kMakeFolder,  // mkdir; CreateDirectoryA
  kCalls
};

// True when this call is the one chosen to fail; the platform's refusal
// (LeaveRefusal) is then in place of the call's own answer.
bool Failing(Call call);

// Each platform's file system gives these two: whether it makes `call` at
// all, and the error it leaves where a refusing system would leave one
// (errno; the last error).
bool Makes(Call call);
void LeaveRefusal();

}  // namespace msglift::fault

#endif  // MSGLIFT_PLATFORM_FAULT_TABLE_H_
