// What the POSIX platform's files share: for the file system's
// (file_system.cc, search.cc, dot_lock.cc) the answers of a failed call, a
// file's identity and kind, the flags of every open, and the parts that
// FileSystem's calls hand on to the file of their concern; for the host's
// (terminal.cc, signals.cc) the terminal put back and the signals set up.
#ifndef MSGLIFT_PLATFORM_POSIX_POSIX_H_
#define MSGLIFT_PLATFORM_POSIX_POSIX_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace msglift::posix {

inline int LastError() { return errno != 0 ? errno : EIO; }

inline bool ReadOnlyMode(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// Asked once: a run never changes its user.
inline uid_t EffectiveUser() {
  static const uid_t user = geteuid();
  return user;
}

inline FileId IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// This user's own regular file.
inline bool IsOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == EffectiveUser();
}

inline int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// No open may wait: O_NONBLOCK keeps a FIFO, a device or a file under
// another process's lease from holding it up, O_NOCTTY keeps a terminal
// from becoming ours.
inline constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Removes `name` only while it is still the file `id` itself. Safe in a
// signal handler.
int UnlinkIfSame(const char* name, const FileId& id);

// The folder part of `name`, "." when it has none.
std::string FolderOf(const char* name);

// FileSystem's LockName, UnlockName and TouchName (dot_lock.cc).
int LockDotName(const char* lock, FileId* id);
int UnlockDotName(const char* lock, const FileId& id);
int TouchDotName(const char* lock, const FileId& id);

// Puts back every terminal setting the run changed (terminal.cc). Safe in
// a signal handler.
void RestoreTerminal();
// Ignores the signals whose only effect would be to end a write that
// then fails, and gives every signal that would end the run the early
// end's handler (signals.cc); for ConsoleSetup.
void SetUpSignals();

}  // namespace msglift::posix

#endif  // MSGLIFT_PLATFORM_POSIX_POSIX_H_
