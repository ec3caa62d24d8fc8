/*
 * Wraps the Win32 calls on handles and names so that each outcome comes back as one error number,
 * 0 for success. Most run inside Guarded, where Failing may skip the call; results therefore start
 * out as failures (FALSE, an invalid handle, an unknown type) and only a call that was made
 * changes them. Verdict then lets a last error outweigh a TRUE answer, while the opens hand back
 * handle and error separately for their callers to weigh.
 */
#include "platform/win32/files.h"

#include <algorithm>

#include "platform/fault_table.h"
#include "platform/win32/guard.h"
#include "platform/win32/wine.h"

namespace msglift::win32 {

using namespace fault;

int64_t UnixNanoseconds(uint32_t high, uint32_t low) {
  constexpr uint64_t kFrom1601To1970 = 116444736000000000;  // 100 ns steps
  constexpr uint64_t kLatest = INT64_MAX / 100;
  uint64_t ticks = (static_cast<uint64_t>(high) << 32) | low;
  // Tested before the subtraction, which is unsigned and would wrap to a huge time.
  if (ticks < kFrom1601To1970) return 0;
  // The cap keeps the product within int64_t. One tick past 1970 gives 100.
  return static_cast<int64_t>(std::min(ticks - kFrom1601To1970, kLatest)) * 100;
}

HANDLE CreateUnshared(const char* name, DWORD access, DWORD* error,
                      DWORD disposition) {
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

int LockWhole(HANDLE handle) {
  BOOL ok = FALSE;
  DWORD error = Guarded([&] {
    // Offset 0 and a length of 2^64 - 1 bytes, so data appended later is covered too.
    if (!Failing(kLock)) ok = LockFile(handle, 0, 0, MAXDWORD, MAXDWORD);
  });
  return IsHeld(error) ? kHeldElsewhere : Verdict(ok, error);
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

int InfoOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  BOOL ok = FALSE;
  DWORD error =
      Guarded([&] {
        if (!Failing(kIdentify)) ok = GetFileInformationByHandle(handle, info);
      });
  return Verdict(ok, error);
}

FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) |
              info.nFileIndexLow};
}

int RefuseNonDisk(HANDLE handle) {
  DWORD type = FILE_TYPE_UNKNOWN;
  // The answer is used as it comes; a failure of this call is ignored.
  Guarded([&] {
    if (!Failing(kKind)) type = GetFileType(handle);
  });
  return type == FILE_TYPE_DISK ? 0 : ERROR_BAD_FILE_TYPE;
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

std::string FullName(const char* name) {
  char full[MAX_PATH];
  DWORD length = GetFullPathNameA(name, sizeof full, full, nullptr);
  // When the buffer is too small the call returns the size needed, terminator included, so a
  // length of 260 or more means `full` holds no path; 259 characters still fit.
  return length == 0 || length >= sizeof full ? std::string() : full;
}

int Placed(BOOL ok, DWORD error) {
  // Unlike Verdict, TRUE settles it here, whatever last error remains.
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

}  // namespace msglift::win32
