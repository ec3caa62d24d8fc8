// The desktop's request under Wine, made by another run of this program
// started from Unix with /dev/null on its standard handles
// (RequestApart), and that run's side of it (RequestedApart,
// EndRequestApart).
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/fault_table.h"
#include "platform/win32/windows_api.h"
#include "platform/win32/wine.h"

namespace msglift::win32 {

using namespace fault;

namespace {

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
