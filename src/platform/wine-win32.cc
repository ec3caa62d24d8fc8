// msglift.exe under Wine, beside Linux programs.
//
// Wine opens every file in its server, a process of its own: a file read
// through \proc\self describes the server, not this program. A look at a
// name (GetFileAttributesA, the entries of a folder search) is made in this
// process itself. The Unix side is reached by Wine's own prefix
// "\\?\unix\", which needs no drive letter mapped to "/".
#include "platform/wine-win32.h"

#include <string>

#include "platform/guard-win32.h"
#include "platform/windows_api.h"

namespace msglift::win32 {

namespace {

const std::string kProcFolder = "\\\\?\\unix\\proc\\";

// liblockfile's age for a lock without a live process, in nanoseconds.
constexpr int64_t kStaleAfter = 5LL * 60 * 1000 * 1000 * 1000;

// The decimal number `text` begins with (after blanks, as atoi reads it),
// as far as a pid can go; 0 when it begins with none.
unsigned long LeadingNumber(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  unsigned long number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (number > 0x0FFFFFFF) return 0;
    number = number * 10 + static_cast<unsigned long>(*text - '0');
  }
  return number;
}

// A pid as \proc names a process: digits alone, without a leading zero.
unsigned long PidNamed(const char* name) {
  if (*name < '1' || *name > '9') return 0;
  for (const char* c = name; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return 0;
  return LeadingNumber(name);
}

std::string Decimal(unsigned long number) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + number % 10));
    number /= 10;
  } while (number != 0);
  return digits;
}

// Whether `path` is there, seen from this process; a name that may not be
// looked at is there too (as kill(pid, 0) counts a process of another user
// as alive).
bool ThereFromHere(const std::string& path) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  DWORD error = Guarded([&] {
    if (!Failing(kProc)) attributes = GetFileAttributesA(path.c_str());
  });
  return attributes != INVALID_FILE_ATTRIBUTES ||
         (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND);
}

// \proc lists each process once, by the id of its first thread, never its
// other threads; \proc\self\task, looked at from this process, holds this
// process's threads alone. The one number in both is this process's id.
unsigned long FindUnixPid() {
  WIN32_FIND_DATAA entry;
  HANDLE search = INVALID_HANDLE_VALUE;
  Guarded([&] {
    if (!Failing(kProc))
      search = FindFirstFileA((kProcFolder + "*").c_str(), &entry);
  });
  if (search == INVALID_HANDLE_VALUE) return 0;
  unsigned long found = 0;
  int matches = 0;
  for (BOOL more = TRUE; more != FALSE;) {
    unsigned long pid = PidNamed(entry.cFileName);
    if (pid != 0 &&
        ThereFromHere(kProcFolder + "self\\task\\" + entry.cFileName)) {
      found = pid;
      ++matches;
    }
    Guarded([&] { more = FindNextFileA(search, &entry); });
  }
  Guarded([&] { FindClose(search); });
  return matches == 1 ? found : 0;
}

// /proc has an entry for every process that kill(pid, 0) finds.
bool UnixProcessLives(unsigned long pid) {
  return ThereFromHere(kProcFolder + Decimal(pid));
}

long long NowNanoseconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<long long>(
             (static_cast<uint64_t>(now.dwHighDateTime) << 32) |
             now.dwLowDateTime) *
         100;
}

DWORD Failure(DWORD error) { return error != 0 ? error : ERROR_GEN_FAILURE; }

// Opened to be read beside whoever else has it, so that its owner can
// still remove it: another run's lock while it writes its pid into it is
// refused (a sharing violation), and then it holds.
enum class Read { kText, kMissing, kBusy, kUnreadable };
Read ReadLock(const char* lock, char* text, DWORD size) {
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = Guarded([&] {
    if (!Failing(kLockFile))
      file = CreateFileA(lock, GENERIC_READ,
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
  Guarded([&] { CloseHandle(file); });
  text[ok != FALSE && error == 0 ? got : 0] = '\0';
  return Read::kText;
}

}  // namespace

bool UnderWine() {
  static const bool wine = [] {
    if (Failing(kWine)) return false;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr &&
           GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

unsigned long UnixPid() {
  static const unsigned long pid = FindUnixPid();
  return pid;
}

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

bool DotLockHolds(const char* lock, int64_t modified) {
  char text[32];
  switch (ReadLock(lock, text, sizeof text)) {
    case Read::kMissing:
      return false;
    case Read::kBusy:
      return true;
    case Read::kUnreadable:
      text[0] = '\0';
      break;
    case Read::kText:
      break;
  }
  if (unsigned long pid = LeadingNumber(text); pid != 0)
    return UnixProcessLives(pid);
  return NowNanoseconds() - modified < kStaleAfter;
}

}  // namespace msglift::win32
