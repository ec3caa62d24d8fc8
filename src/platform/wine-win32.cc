// msglift.exe under Wine, beside Linux programs.
//
// Wine opens every file in its server, a process of its own: a file read
// through \proc\self describes the server, not this program. A look at a
// name (GetFileAttributesA, the entries of a folder search) is made in this
// process itself. The Unix side is reached by Wine's own prefix
// "\\?\unix\", which needs no drive letter mapped to "/".
#include "platform/wine-win32.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/dot_lock.h"
#include "platform/fault_table.h"
#include "platform/guard-win32.h"
#include "platform/windows_api.h"

namespace msglift::win32 {

using namespace fault;

namespace {

const std::string kProcFolder = "\\\\?\\unix\\proc\\";

// The export `name` of the loaded module `module`, or null: what Wine has
// and the oldest Windows these builds start on lacks is looked up, never
// imported, so that the program still loads there.
template <typename Function>
Function Export(const char* module, const char* name) {
  HMODULE loaded = GetModuleHandleA(module);
  FARPROC found = loaded != nullptr ? GetProcAddress(loaded, name) : nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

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

DWORD Failure(DWORD error) { return error != 0 ? error : ERROR_GEN_FAILURE; }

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
  if (ReadShared(kProcFolder + "uptime", kProc, text, sizeof text, &ignored) !=
          Read::kText ||
      text[0] < '0' || text[0] > '9')
    return 0;
  return NowNanoseconds() / kNanosecondsPerSecond -
         static_cast<long long>(LeadingNumber(text));
}

// Names that Wine takes for one: the same but for the case of ASCII
// letters.
bool SameName(const std::string& a, const std::string& b) {
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// "\\?\C:\..." and "\\?\UNC\server\..." as the plain paths they stand for;
// any other name as it is.
std::string WithoutLongPrefix(const std::string& name) {
  if (name.size() >= 7 && name.compare(0, 4, "\\\\?\\") == 0 &&
      name[5] == ':' && name[6] == '\\')
    return name.substr(4);
  if (name.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\" + name.substr(7);
  return name;
}

// GetFinalPathNameByHandleA came with Vista: looked up, and only under
// Wine, whose server opens a file by its Unix path with every link
// resolved (realpath) and names it by the drive that reaches it.
std::string FinalPathOf(HANDLE file) {
  using Final = DWORD(WINAPI*)(HANDLE, LPSTR, DWORD, DWORD);
  static const auto final_path =
      Export<Final>("kernel32.dll", "GetFinalPathNameByHandleA");
  if (final_path == nullptr) return "";
  // A name that does not fit is no name the ANSI file calls could take.
  char name[MAX_PATH];
  DWORD length = 0;
  Guarded([&] {
    if (!Failing(kLook)) length = final_path(file, name, sizeof name, 0);
  });
  if (length == 0 || length >= sizeof name) return "";
  return WithoutLongPrefix(std::string(name, length));
}

// The security descriptor OwnerOnly gives a new file, as SDDL: its owner
// CREATOR OWNER, and a DACL that lets that owner alone read and write.
// Wine's server makes the Unix mode of a new file from its descriptor: an
// entry that allows the owner counts for the user alone where the owner is
// no SID of the process's token, but for the user and the group (0660) where
// it is one, as the user's own SID is. CREATOR OWNER is in no token, so the
// file gets 0600 less the umask. Wine keeps no descriptor of its own for a
// file: it belongs to the Unix user, and shows its mode bits from then on.
constexpr char kOwnerOnly[] = "O:COD:P(A;;GRGW;;;CO)";
// And for a folder, which its owner must also be able to enter (execute,
// which Wine maps to the Unix x bit): 0700 less the umask.
constexpr char kOwnerOnlyFolder[] = "O:COD:P(A;;GRGWGX;;;CO)";

// What the command tail of the run RequestApart starts begins with, before
// the request (the path's bytes in hexadecimal, which no Unix encoding
// changes). No Windows file name holds "<", so no
// host names a message file so; nor does the command line reach anything
// the other run starts, as an environment variable would (Wine hands the
// Unix environment on to every program it starts, the reader included).
constexpr char kRequestMarker[] = "<desktop-request> ";

// Started by /bin/sh -c with the request in $1, this program's Unix name
// in $2 and the wait's bound in seconds in $3, from this process (the
// shell's parent): Wine's loader that runs it is the one to start the
// other run, in the same prefix. The wait for it is bounded, as the native
// program waits a second for its opener: a Wine start can hang for good
// (its server gone while it starts), and no run of this tool may. A cold
// start of Wine's services takes 3 s here.
constexpr char kStartApart[] =
    "exec </dev/null >/dev/null 2>&1\n"
    "loader=$(readlink /proc/$PPID/exe) || exit 127\n"
    "command -v timeout >/dev/null || exit 127\n"
    "exec timeout -k 2 \"$3\" \"$loader\" \"$2\" '<desktop-request>' \"$1\"\n";

long long& ApartWaitMs() {
  static long long wait = 20000;
  return wait;
}

// Seconds as timeout reads them, to the millisecond; whole ones without a
// decimal point, which a locale might read otherwise.
std::string Seconds(long long milliseconds) {
  std::string whole = std::to_string(milliseconds / 1000);
  if (milliseconds % 1000 == 0) return whole;
  return whole + "." + std::to_string(1000 + milliseconds % 1000).substr(1);
}

// timeout's answers for a run it ended: what that run had done is not
// known, and a request that did not fail in time counts as made, as the
// native program counts an opener that is still running.
constexpr LONG kTimedOut = 124, kKilled = 128 + 9;

constexpr char kHexDigits[] = "0123456789abcdef";

std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xF];
  }
  return hex;
}

int HexDigit(char c) {
  for (int value = 0; value < 16; ++value)
    if (kHexDigits[value] == c) return value;
  return -1;
}

// Empty for text that Hex did not write from a path: a path fits MAX_PATH
// and holds no zero byte.
std::string FromHex(const std::string& hex) {
  constexpr size_t kLongest = 2 * size_t{MAX_PATH};
  if (hex.size() % 2 != 0 || hex.size() >= kLongest) return "";
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0 || (high | low) == 0) return "";
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

// The Unix name of this program's own file, as Wine tells it (in the bytes
// the file system holds); empty when it cannot be told.
std::string OwnUnixName() {
  using UnixName = char*(CDECL*)(const wchar_t*);
  static const auto unix_name =
      Export<UnixName>("kernel32.dll", "wine_get_unix_file_name");
  std::wstring module(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, module.data(),
                                    static_cast<DWORD>(module.size()));
  if (unix_name == nullptr || length == 0 || length >= module.size())
    return "";
  module.resize(length);
  char* name = unix_name(module.c_str());
  if (name == nullptr) return "";
  std::string found = name;
  HeapFree(GetProcessHeap(), 0, name);
  return found;
}

}  // namespace

bool UnderWine() {
  static const bool wine =
      !Failing(kWine) &&
      Export<FARPROC>("ntdll.dll", "wine_get_version") != nullptr;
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

std::string FinalPath(const char* path) {
  HANDLE file = INVALID_HANDLE_VALUE;
  Guarded([&] {
    if (!Failing(kLook))
      file = CreateFileA(path, 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  });
  if (file == INVALID_HANDLE_VALUE) return "";
  std::string name = FinalPathOf(file);
  Guarded([&] { CloseHandle(file); });
  return name;
}

// The name's own folder, resolved, with its last part: where the file
// would be found if the last part were no link.
bool IsUnixLink(const char* name, HANDLE file) {
  std::string whole(name);
  size_t cut = whole.find_last_of('\\');
  if (cut == std::string::npos) return false;
  std::string folder = FinalPath(whole.substr(0, cut + 1).c_str());
  std::string found = FinalPathOf(file);
  if (folder.empty() || found.empty()) return false;
  if (folder.back() != '\\') folder += '\\';
  return !SameName(folder + whole.substr(cut + 1), found);
}

namespace {

// The attributes of the descriptor `sddl`, made once into `made`.
SECURITY_ATTRIBUTES* Attributes(const char* sddl, SECURITY_ATTRIBUTES* made) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl, SDDL_REVISION_1, &descriptor, nullptr) == FALSE)
    return nullptr;
  *made = {sizeof *made, descriptor, FALSE};
  return made;
}

}  // namespace

void* OwnerOnly() {
  static SECURITY_ATTRIBUTES made;
  static SECURITY_ATTRIBUTES* const attributes = Attributes(kOwnerOnly, &made);
  return attributes;
}

void* OwnerOnlyFolder() {
  static SECURITY_ATTRIBUTES made;
  static SECURITY_ATTRIBUTES* const attributes = Attributes(kOwnerOnlyFolder, &made);
  return attributes;
}

// __wine_unix_spawnvp starts a Unix program with this process's Unix
// descriptors and environment and, asked to wait, gives its exit status,
// or a status of Wine's own (negative) where it could not be started.
Apart RequestApart(const std::string& full_path) {
  using Spawn = LONG(WINAPI*)(char* const*, int);
  static const auto spawn = Export<Spawn>("ntdll.dll", "__wine_unix_spawnvp");
  std::string program = OwnUnixName();
  if (spawn == nullptr || program.empty()) return Apart::kNotStarted;
  std::string request = Hex(full_path), bound = Seconds(ApartWaitMs());
  std::string shell = "/bin/sh", command = "-c", script = kStartApart,
              name = "msglift";
  char* argv[] = {shell.data(),   command.data(), script.data(), name.data(),
                  request.data(), program.data(), bound.data(),  nullptr};
  // One the fault seam fails is one that Wine refused.
  LONG status = Failing(kSpawn) ? -1 : spawn(argv, TRUE);
  if (status == 0 || status == kTimedOut || status == kKilled)
    return Apart::kOpened;
  // 126 and 127: the shell found no loader to run, or could not run it.
  if (status < 0 || status == 126 || status == 127) return Apart::kNotStarted;
  return Apart::kNotOpened;
}

void SetApartWait(long long milliseconds) {
  ApartWaitMs() = std::max(milliseconds, 1LL);
}

std::string RequestedApart(const std::string& tail) {
  const size_t marker = std::strlen(kRequestMarker);
  if (tail.compare(0, marker, kRequestMarker) != 0) return "";
  return FromHex(tail.substr(marker));
}

void EndRequestApart(bool opened) { ExitProcess(opened ? 0 : 1); }

}  // namespace msglift::win32
