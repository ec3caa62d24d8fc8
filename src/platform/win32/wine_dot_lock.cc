// The dot lock beside a mailbox under Wine, made, judged and touched as
// Linux mail programs make theirs, with liblockfile's rules
// (platform/dot_lock.h), and taken, given up and touched as FileSystem's
// LockName, UnlockName and TouchName ask, over the host's file system.
#include <string>

#include "platform/dot_lock.h"
#include "platform/fault_table.h"
#include "platform/file_system.h"
#include "platform/win32/files.h"
#include "platform/win32/guard.h"
#include "platform/win32/windows_api.h"
#include "platform/win32/wine.h"

namespace msglift::win32 {

using namespace fault;

namespace {

std::string Decimal(unsigned long number) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + number % 10));
    number /= 10;
  } while (number != 0);
  return digits;
}

long long NowNanoseconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return UnixNanoseconds(now.dwHighDateTime, now.dwLowDateTime);
}

constexpr long long kNanosecondsPerSecond = 1000000000;

// FILE_BASIC_INFO, which the headers for the oldest Windows these builds
// start on leave out, and its class (FileBasicInfo).
struct BasicInfo {
  LARGE_INTEGER created, accessed, written, changed;
  DWORD attributes;
};

constexpr int kBasicInfo = 0;

// When `file` itself last changed, its bytes or its entry (Wine gives the
// Unix change time, which no program can set back), in whole seconds from
// 1970 on; 0 when it cannot be told.
long long ChangedAt(HANDLE file) {
  using Query = BOOL(WINAPI*)(HANDLE, int, void*, DWORD);
  static const auto query =
      Export<Query>("kernel32.dll", "GetFileInformationByHandleEx");
  BasicInfo info = {};
  BOOL ok = FALSE;
  DWORD error = Guarded([&] {
    if (query != nullptr && !Failing(kLockFile))
      ok = query(file, kBasicInfo, &info, sizeof info);
  });
  if (ok == FALSE || error != 0) return 0;
  auto changed = static_cast<uint64_t>(info.changed.QuadPart);
  return UnixNanoseconds(static_cast<uint32_t>(changed >> 32),
                         static_cast<uint32_t>(changed)) /
         kNanosecondsPerSecond;
}

// Opened to be read beside whoever else has it, so that its owner can
// still remove it: another run's lock while it writes its pid into it is
// refused (a sharing violation), and then it holds. The text read is
// zero-terminated; `changed` gets the file's change time (ChangedAt).
enum class Read { kText, kMissing, kBusy, kUnreadable };

Read ReadShared(const std::string& path, Call call, char* text, DWORD size,
                long long* changed) {
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = Guarded([&] {
    if (!Failing(call))
      file = CreateFileA(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return Read::kMissing;
    return error == ERROR_SHARING_VIOLATION ? Read::kBusy : Read::kUnreadable;
  }
  DWORD got = 0;
  BOOL ok = FALSE;
  error = Guarded([&] { ok = ReadFile(file, text, size - 1, &got, nullptr); });
  *changed = ChangedAt(file);
  Guarded([&] { CloseHandle(file); });
  text[ok != FALSE && error == 0 ? got : 0] = '\0';
  return Read::kText;
}

// When the system started, in whole seconds from 1970 on, told as the native
// program tells it: the clock's time less the time since the boot
// (/proc/uptime, which a time namespace shifts as it shifts the boot
// time), each in whole seconds. 0 when it cannot be told.
long long BootedAt() {
  char text[64];
  long long ignored = 0;
  if (ReadShared(kUnixProcesses + "uptime", kProc, text, sizeof text, &ignored) !=
          Read::kText ||
      text[0] < '0' || text[0] > '9')
    return 0;
  return NowNanoseconds() / kNanosecondsPerSecond -
         static_cast<long long>(LeadingNumber(text));
}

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

// Exclusive creation is the lock; the pid follows at once. Until it is
// there the lock holds by its age, so no other program breaks it.
int MakeDotLock(const char* lock) {
  std::string text = UnixPid() != 0 ? Decimal(UnixPid()) + "\n" : "";
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = Guarded([&] {
    if (!Failing(kLockFile))
      file = CreateFileA(lock, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  if (file == INVALID_HANDLE_VALUE)
    return static_cast<int>(error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS
                                                          : Failure(error));
  DWORD written = 0;
  BOOL ok = TRUE;
  error = 0;
  if (!text.empty())
    error = Guarded([&] {
      if (!Failing(kLockFile))
        ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()),
                       &written, nullptr);
    });
  Guarded([&] { CloseHandle(file); });
  if (ok != FALSE && error == 0 && written == text.size()) return 0;
  // A lock without the pid it was made for would hold for five minutes.
  Guarded([&] { DeleteFileA(lock); });
  return static_cast<int>(ok != FALSE && error == 0 ? ERROR_HANDLE_DISK_FULL
                                                    : Failure(error));
}

bool DotLockIsOurs(const char* lock) {
  char text[32];
  long long changed = 0;
  std::string ours = UnixPid() != 0 ? Decimal(UnixPid()) + "\n" : "";
  return ReadShared(lock, kLockFile, text, sizeof text, &changed) == Read::kText &&
         ours == text;
}

bool DotLockHolds(const char* lock, int64_t modified) {
  char text[32];
  long long changed = 0;
  DotLockFacts facts;
  switch (ReadShared(lock, kLockFile, text, sizeof text, &changed)) {
    case Read::kMissing:
      return false;
    case Read::kBusy:
      return true;
    case Read::kUnreadable:
      facts.read = false;
      break;
    case Read::kText:
      facts.pid = DotLockPid(text);
      break;
  }
  facts.changed_s = changed;
  facts.booted_s = changed != 0 ? BootedAt() : 0;
  facts.age_s = (NowNanoseconds() - modified) / kNanosecondsPerSecond;
  if (facts.pid != 0) facts.pid_runs = UnixProcessLives(facts.pid);
  return !DotLockIsStale(facts);
}

// SetFileTime on a handle that may only write attributes: Wine sets the
// Unix times of the file, as utime does.
int TouchDotLock(const char* lock) {
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = Guarded([&] {
    if (!Failing(kLockFile))
      file = CreateFileA(lock, FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(Failure(error));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  BOOL ok = FALSE;
  error = Guarded([&] { ok = SetFileTime(file, nullptr, &now, &now); });
  Guarded([&] { CloseHandle(file); });
  return ok != FALSE && error == 0 ? 0 : static_cast<int>(Failure(error));
}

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
