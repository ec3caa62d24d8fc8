// Path names as Windows reads them, through the ANSI path calls.
#include "base/path_limits.h"
#include "platform/names.h"
#include "platform/win32/windows_api.h"
#include "platform/win32/wine.h"

namespace msglift::host {

namespace {

// The long name of the existing file or folder `path` (a full path), or
// the empty text when it does not exist or its long name would not fit.
Text ExistingLongName(const Text& path) {
  char long_name[MAX_PATH];
  DWORD length = GetLongPathNameA(path.c_str(), long_name, sizeof long_name);
  if (length == 0 || length >= sizeof long_name) return Text();
  return Text(long_name, length);
}

// The environment variable `name`; empty when it is not set.
Text Environment(const char* name) {
  char value[MAX_PATH];
  DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  if (length == 0 || length >= sizeof value) return Text();
  return Text(value, length);
}

}  // namespace

// Under Wine the native program's folder, in Wine's own names for Unix
// paths; only where every journal's name in it still fits MAX_PATH, which
// the ANSI file calls hold a name to.
Text StateFolder() {
  if (!win32::UnderWine()) return Text();
  Text folder;
  if (Text state = Environment("XDG_STATE_HOME"); state.starts_with('/')) {
    folder = "\\\\?\\unix" + state + "/msglift";
  } else if (Text home = Environment("WINEHOMEDIR"); home.starts_with("\\??\\")) {
    folder = "\\\\?\\" + home.substr(4) + "/.local/state/msglift";
  }
  for (char& c : folder)
    if (c == '/') c = '\\';
  if (folder.size() + 1 + kMaxStateJournalName >= MAX_PATH) return Text();
  return folder;
}

Text FullPath(const Text& path) {
  char full[MAX_PATH];
  DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) return Text();
  return Text(full, length);
}

// A missing file has no long name of its own, but its folder may be named
// by an 8.3 alias all the same.
Text LongName(const Text& path) {
  Text full = FullPath(path);
  if (full.empty()) return path;
  if (Text whole = ExistingLongName(full); !whole.empty()) return whole;
  size_t slash = full.find_last_of('\\');
  if (slash == Text::npos) return full;
  Text folder = ExistingLongName(full.substr(0, slash + 1));
  if (folder.empty()) return full;
  if (folder.back() != '\\') folder += '\\';
  return folder + full.substr(slash + 1);
}

// Under Wine a mailbox may be a Unix symbolic link, which Wine follows
// without a word: its journal and lock lie beside the file it leads to, as
// the native program and the Linux mail programs put theirs, unless that
// name is too long for the ANSI file calls, which would then make neither.
// Windows keeps them beside the long name, where every Windows program
// looks.
Text FileBehind(const Text& path) {
  Text name = LongName(path);
  if (!win32::UnderWine()) return name;
  Text behind = win32::FinalPath(name.c_str());
  return behind.empty() || behind.size() + kLockSuffix >= MAX_PATH ? name
                                                                    : behind;
}

bool InDeviceNamespace(const Text& path) {
  Text full = FullPath(path);
  return full.starts_with("\\\\.\\") || full.starts_with("\\\\?\\");
}

bool DesktopMayRewrite(const Text& path) {
  return path.find('%') != Text::npos;
}

// "C:" names the current folder of drive C, which "C:name" lies in.
Text InFolder(const Text& folder, const Text& name) {
  if (folder.ends_with('\\') || folder.ends_with('/') || folder.ends_with(':'))
    return folder + name;
  return folder + "\\" + name;
}

Text FolderOf(const Text& path) {
  size_t end = path.find_last_of("\\/:");
  return end == Text::npos ? Text() : path.substr(0, end + 1);
}

}  // namespace msglift::host
