// How the system reads a path: the file a spelling stands for, and what
// the desktop might make of it.
#ifndef MSGLIFT_PLATFORM_NAMES_H_
#define MSGLIFT_PLATFORM_NAMES_H_

#include "base/text.h"

namespace msglift::host {

// The full path the system opens for `path`, with its "." and ".." parts
// resolved by their text. Windows: GetFullPathNameA, which also drops the
// dots and spaces at the end of the last part, as the file calls do; empty
// when that fails or the result does not fit MAX_PATH. POSIX: the path
// made absolute, without empty parts and a trailing "/".
Text FullPath(const Text& path);

// The one name that every spelling of one file shares, to name its
// companion files by. Windows: the full path with each part that exists
// under its long name, not an 8.3 alias; `path` itself when there is no
// full path. POSIX: `path` itself, which the system resolves the way it
// opens it, links included.
Text LongName(const Text& path);

// The name of the file that `path` leads to, in the folder where its entry
// lies: the name beside which the journal and the lock file of a mailbox
// belong, so that every name of one mailbox meets the same two. POSIX:
// `path` with the symbolic links of its last part followed to the end of
// their chain, each target read from the link's folder, as the dot lock of
// mail readers does; a link that leads nowhere gives the name the file
// would be made under. Windows: LongName(`path`); under Wine the file Wine
// opens for it, every Unix link of its path resolved, where that is there
// and its lock's name fits MAX_PATH.
Text FileBehind(const Text& path);

// The folder where this user's mailbox journals lie where none can lie
// beside the mailbox, and where every name of a file with several meets
// its journal: "msglift" in the user's state folder ($XDG_STATE_HOME, or
// ~/.local/state, as the XDG base directories name it), which a reboot
// keeps. POSIX: from the environment, an absolute path only. Windows:
// none, its journals lie beside the mailbox; under Wine the Unix folder
// the native program uses, from XDG_STATE_HOME or the home Wine gives
// (WINEHOMEDIR), as Wine names it ("\\?\unix\..." or "\\?\Z:\...").
// Empty when there is none.
Text StateFolder();

// Whether `path` lies in the system's device namespace (Windows: a full
// path beginning "\\.\" or "\\?\"), where no file of a hand-off belongs.
bool InDeviceNamespace(const Text& path);

// Whether the desktop may read `path` as something other than the file's
// name (Windows: the shell expands environment variables in "%...%").
bool DesktopMayRewrite(const Text& path);

// The path of the entry `name` of the folder `folder`, joined by the
// system's separator unless `folder` already ends with one.
Text InFolder(const Text& folder, const Text& name);
// The folder part of `path`, with the separator that ends it ("dir/";
// Windows also "C:"); empty for a name alone.
Text FolderOf(const Text& path);

}  // namespace msglift::host

#endif  // MSGLIFT_PLATFORM_NAMES_H_
