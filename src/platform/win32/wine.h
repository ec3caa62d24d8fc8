// msglift.exe under Wine, beside Linux programs that share its files: how
// it tells Wine from Windows, its own Unix process and the Unix names of
// its files (wine.cc), the dot lock that Linux mail programs take beside a
// mailbox (wine_dot_lock.cc), and the desktop's request made by another run
// (wine_desktop.cc). The Win32 file system's own parts under Wine are in
// wine_files.cc (files.h).
#ifndef MSGLIFT_PLATFORM_WIN32_WINE_H_
#define MSGLIFT_PLATFORM_WIN32_WINE_H_

#include <cstdint>
#include <string>

#include "platform/win32/windows_api.h"

namespace msglift::win32 {

// The Unix processes, as Wine's own namespace reaches them without a drive
// letter mapped to "/".
inline const std::string kUnixProcesses = "\\\\?\\unix\\proc\\";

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
unsigned long LeadingNumber(const char* text);

// Whether the program runs under Wine, by the export that only Wine's
// ntdll has; decided once.
bool UnderWine();

// This process's Unix process id under Wine, as Linux programs see it and
// kill(pid, 0) tests it; 0 when it cannot be told.
unsigned long UnixPid();
// Whether a Unix process of the pid `pid` is there, as kill(pid, 0) finds
// it: one that may not be looked at counts as there.
bool UnixProcessLives(unsigned long pid);

// Makes the dot lock `lock` anew, with this process's Unix pid in it as
// liblockfile writes one ("<pid>\n"; empty when the pid cannot be told):
// 0, ERROR_FILE_EXISTS when anything is at the name, or another error.
int MakeDotLock(const char* lock);
// Whether the lock file holds the text MakeDotLock wrote: a lock that
// another program made at the name after this run's went (its inode
// number may well be the one that was freed) holds another's.
bool DotLockIsOurs(const char* lock);

// Whether the dot lock `lock`, last changed at `modified` (as
// FileFacts::modified counts it), still holds by the mail programs' rules
// (dot_lock.h), as the native program judges one: the pid looked for in
// \proc, the change time against the boot that \proc\uptime tells.
bool DotLockHolds(const char* lock, int64_t modified);
// Sets the times of the lock file `lock` to now, as liblockfile's
// lockfile_touch does: 0, or the error.
int TouchDotLock(const char* lock);

// The name of the file that `path` leads to, as Wine's server opens it:
// every symbolic link of its Unix path resolved. A drive path ("M:\box",
// by the drive Wine finds nearest) or, where no drive leads there, a path
// in Wine's Unix namespace ("\\?\unix\..."); empty when nothing is at
// `path` or it cannot be told.
std::string FinalPath(const char* path);

// Whether the last part of `name`, whose file is open as `file`, is a Unix
// symbolic link: Wine follows one without a word and shows no reparse
// point for a link to a file. False when it cannot be told.
bool IsUnixLink(const char* name, void* file);

// The SECURITY_ATTRIBUTES (as a pointer) that a file this program makes
// under Wine is created with, so that Wine's server gives it the Unix mode
// 0600 less the umask, as the native program makes its files; null where
// they cannot be had.
void* OwnerOnly();
// The same for a folder this program makes: 0700 less the umask.
void* OwnerOnlyFolder();

// The answer of a desktop request made by another run (RequestApart).
enum class Apart { kOpened, kNotOpened, kNotStarted };

// Has another run of this program ask the desktop to open `full_path`,
// and waits for its answer. That run is started anew from Unix with
// /dev/null as its standard input, output and error, so that nothing it
// starts (the reader, through winebrowser and xdg-open) inherits this
// run's: Wine hands every program it starts the Unix standard error of the
// one that starts it, and a host reading this run's output through a pipe
// would wait for the reader to end. kNotStarted where no such run could
// be started (a Unix without /proc, say).
Apart RequestApart(const std::string& full_path);

// How long RequestApart waits for that run before it ends it (20 s unless
// set; host::SetDesktopWait).
void SetApartWait(long long milliseconds);

// In a run that RequestApart started: the path it is to ask the desktop to
// open, from its command tail (the command line after the program name),
// which is the request and nothing else; empty in any other run, one
// whose tail merely holds the request's words among others included.
std::string RequestedApart(const std::string& tail);

// Ends a run that RequestApart started, with the answer it waits for.
[[noreturn]] void EndRequestApart(bool opened);

}  // namespace msglift::win32

#endif  // MSGLIFT_PLATFORM_WIN32_WINE_H_
