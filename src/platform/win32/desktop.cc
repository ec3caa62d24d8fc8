// The desktop on Windows: the endings it runs, the length of the path it
// is handed, and the request to open a file with its reader (COM, then the
// shell), which under Wine another run of this program makes
// (wine_desktop.cc).
#include <cstdint>
#include <cstring>

#include "platform/host.h"
#include "platform/names.h"
#include "platform/win32/windows_api.h"
#include "platform/win32/wine.h"

namespace msglift::host {

// Windows' own verdict (shlwapi, XP SP1 and later), which knows the
// endings that programs installed since have registered as unsafe. The
// ending is read in the code page the ANSI file calls read names in. Not
// under Wine, whose verdict is "safe" for every ending, and which prints a
// "fixme" line of its own on the user's terminal at each call: there the
// shared list alone refuses.
bool DesktopAlsoRuns(std::string_view ending) {
  if (win32::UnderWine()) return false;
  wchar_t wide[MAX_PATH];
  int length = MultiByteToWideChar(CP_ACP, 0, ending.data(),
                                   static_cast<int>(ending.size()), wide,
                                   MAX_PATH - 1);
  if (length == 0) return false;
  wide[length] = L'\0';
  return AssocIsDangerous(wide) != FALSE;
}

size_t DesktopPathLength(const char* path) {
  char full[MAX_PATH];
  SetLastError(0);
  DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
  // A full path beyond MAX_PATH is either refused outright or answered
  // with the size it would need.
  if (length == 0)
    return GetLastError() == ERROR_FILENAME_EXCED_RANGE ? SIZE_MAX
                                                        : std::strlen(path);
  return length >= sizeof full ? length - 1 : length;
}

namespace {

// The ending of the last part of a full path, with its dot; empty when it
// has none.
Text EndingOf(const Text& full) {
  size_t part = full.find_last_of("\\/");
  size_t dot = full.rfind('.');
  if (dot == Text::npos || (part != Text::npos && dot < part)) return Text();
  return full.substr(dot);
}

// Wine's shell first runs the file itself, when it is one Unix may run (on
// a folder whose files all carry the execute bit, a mail that begins with
// "#!" or an ELF header), or a Windows program whatever its name, and only
// then looks for the reader of its ending. Asked for the class of the
// ending, it runs that class's command with the file and nothing else: a
// name without an ending has no reader then.
bool OpenByEnding(const Text& full) {
  Text ending = EndingOf(full);
  if (ending.empty()) return false;
  SHELLEXECUTEINFOA request = {};
  request.cbSize = sizeof request;
  request.fMask = SEE_MASK_CLASSNAME | SEE_MASK_FLAG_NO_UI;
  request.lpVerb = "Open";
  request.lpFile = full.c_str();
  request.lpClass = ending.c_str();
  request.nShow = SW_SHOWNORMAL;
  return ShellExecuteExA(&request) != FALSE;
}

bool OpenAsWindowsOpens(const Text& full) {
  HINSTANCE result = ShellExecuteA(nullptr, "Open", full.c_str(), nullptr,
                                   nullptr, SW_SHOWNORMAL);
  // Values up to 32 are error codes.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

// The verb may be carried out by a shell extension, which needs COM on the
// calling thread. A failed initialisation (COM already set up otherwise on
// this thread) leaves nothing to undo, and the request goes out all the same.
bool RequestHere(const Text& full) {
  HRESULT com = CoInitializeEx(
      nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  bool opened =
      win32::UnderWine() ? OpenByEnding(full) : OpenAsWindowsOpens(full);
  if (SUCCEEDED(com)) CoUninitialize();
  return opened;
}

}  // namespace

// The shell gets the full path: a relative name it would look for in its
// own way, beside the program first, or take for a program or an address.
// Under Wine another run of this program makes the request, one whose
// standard handles are none of this run's (win32::RequestApart); this run
// makes it where that run cannot be started.
bool OpenWithDesktop(const char* path) {
  Text full = FullPath(path);
  if (full.empty()) full = path;
  if (win32::UnderWine()) {
    if (EndingOf(full).empty()) return false;
    switch (win32::RequestApart(full)) {
      case win32::Apart::kOpened:
        return true;
      case win32::Apart::kNotOpened:
        return false;
      case win32::Apart::kNotStarted:
        break;
    }
  }
  return RequestHere(full);
}

void SetDesktopWait(long long milliseconds) { win32::SetApartWait(milliseconds); }

// The path is judged anew: a request on the command line may come from
// anyone, not only from the run that wrote the spool file.
void ServeDesktopRequest(const Text& tail, bool (*may_open)(const Text&)) {
  if (!win32::UnderWine()) return;
  Text full = win32::RequestedApart(tail);
  if (!full.empty()) win32::EndRequestApart(may_open(full) && RequestHere(full));
}

}  // namespace msglift::host
