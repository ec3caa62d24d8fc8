// msglift.exe under Wine, beside Linux programs: the Wine check, the Unix
// pid, the Unix names of files (a final path, a Unix link) and the
// descriptor of a file this program makes.
//
// Wine opens every file in its server, a process of its own: a file read
// through \proc\self describes the server, not this program. A look at a
// name (GetFileAttributesA, the entries of a folder search) is made in this
// process itself. The Unix side is reached by Wine's own prefix
// "\\?\unix\", which needs no drive letter mapped to "/".
#include "platform/win32/wine.h"

#include <cstring>
#include <string>

#include "platform/dot_lock.h"
#include "platform/fault_table.h"
#include "platform/win32/files.h"
#include "platform/win32/guard.h"
#include "platform/win32/windows_api.h"

namespace msglift::win32 {

using namespace fault;

unsigned long LeadingNumber(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  unsigned long number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (number > 0x0FFFFFFF) return 0;
    number = number * 10 + static_cast<unsigned long>(*text - '0');
  }
  return number;
}

namespace {

// A pid as \proc names a process: digits alone, without a leading zero.
unsigned long PidNamed(const char* name) {
  if (*name < '1' || *name > '9') return 0;
  for (const char* c = name; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return 0;
  return LeadingNumber(name);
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
      search = FindFirstFileA((kUnixProcesses + "*").c_str(), &entry);
  });
  if (search == INVALID_HANDLE_VALUE) return 0;
  unsigned long found = 0;
  int matches = 0;
  for (BOOL more = TRUE; more != FALSE;) {
    unsigned long pid = PidNamed(entry.cFileName);
    if (pid != 0 &&
        ThereFromHere(kUnixProcesses + "self\\task\\" + entry.cFileName)) {
      found = pid;
      ++matches;
    }
    Guarded([&] { more = FindNextFileA(search, &entry); });
  }
  Guarded([&] { ::FindClose(search); });
  return matches == 1 ? found : 0;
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

bool UnderWine() {
  static const bool wine =
      !Failing(kWine) &&
      Export<FARPROC>("ntdll.dll", "wine_get_version") != nullptr;
  return wine;
}

// \proc has an entry for every process that kill(pid, 0) finds.
bool UnixProcessLives(unsigned long pid) {
  return ThereFromHere(kUnixProcesses + std::to_string(pid));
}

unsigned long UnixPid() {
  static const unsigned long pid = FindUnixPid();
  return pid;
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

}  // namespace msglift::win32
