// The file system as the channels, the hand-offs and the lookup see it.
//
// Each call is a whole task on the host system and answers with an error
// number: 0 for success, anything else for a failure (a Win32 error code on
// Windows, an errno value on POSIX). Nothing here shows a dialog or writes a
// message. Tests swap in their own implementation with SetFileSystem().
#ifndef MSGLIFT_PLATFORM_FILE_SYSTEM_H_
#define MSGLIFT_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.h"

namespace msglift {

using FileHandle = intptr_t;
using SearchHandle = void*;  // the system's own search object

// Directory entry attributes, with the values Windows gives them.
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrVolume = 0x8;
inline constexpr uint32_t kAttrDirectory = 0x10;

struct DirEntry {
  std::string name;  // bare name, without any folder part
  uint32_t attributes = 0;
  // When the entry was last read or written, whichever came later, as
  // FileFacts::modified counts.
  int64_t last_used = 0;
};

// Which file a name stands for: two names for one file (a link, another
// spelling) give equal identities.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

struct FileFacts {
  bool exists = false;
  bool disk = false;  // a regular file, not a device, FIFO, socket or folder
  FileId id;
  // When its bytes last changed, in nanoseconds from 1970 on: only for a
  // dot lock's age, which liblockfile's rules judge by, and a Maildir's
  // clock.
  int64_t modified = 0;
  bool folder = false;
  uint32_t links = 0;  // how many names the file has (hard links)
};

// How an open treats what is at the name. kOpenOrCreate opens a file that
// is there, through a symbolic link too, or creates it; kAppendOrCreate
// does the same, and every write then lands at the file's end as it is at
// that moment, whoever else wrote meanwhile. kExistingOnly opens only a
// file that is there, to be read (POSIX opens it for reading alone).
// kCreateOnly only creates the file anew: it fails when anything is at the
// name, a link (even one that leads nowhere) included. kOwnFileOnly opens
// only a regular file of this user's that is there, never through a link:
// anything else at the name is kNotOwnFile, and nothing at all there is
// kNoFile. kOwnFileHeld opens as kOwnFileOnly does, and holds the file
// against the Linux programs beside the tool under Wine too (an MH
// folder's sequences, which nmh locks so). kPlainFileOnly opens as
// kOwnFileOnly does, but another user's file too, which OwnerMayWrite then
// judges (Windows, and Wine, tell no owner: there all three take what this
// user may open); on POSIX a file this user may not read at all is
// kUnreadable. Another process's hold on a file or its lock file is
// kHeldElsewhere; the error numbers are ErrorCode's (base/expected.h).
enum class Opening {
  kOpenOrCreate, kAppendOrCreate, kExistingOnly, kCreateOnly, kOwnFileOnly,
  kOwnFileHeld, kPlainFileOnly
};

struct OpenedFile {
  FileHandle handle = 0;
  FileId id;
  bool created = false;  // this open made the file
  // Where the file this open made lies: the name itself, or the target of
  // the link that led nowhere. Empty when it made none.
  std::string made_at;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Taking a file and holding it against other programs: the channels'
  // opens (the message, the spool file, the mailbox, a Maildir or MH
  // file), the journals', an MH folder's sequences, and the lock file beside
  // a mailbox.

  // Opens `name` for reading and writing, or for reading alone when writing
  // is refused, creating it empty when missing (as `opening` allows) and
  // keeping its bytes when present, and holds it until it closes. On
  // Windows no other Windows program can open the file meanwhile (no
  // sharing). On POSIX, and under Wine for the Linux programs beside it,
  // the file carries a whole-file fcntl lock (a read lock where it is open
  // for reading alone; under Wine none on a kOwnFileOnly or kPlainFileOnly
  // file), which the
  // mail programs honour and a program that merely opens the file does not
  // see; on POSIX a file opened to append (a mailbox) carries a flock lock
  // too. The open fails with kHeldElsewhere while another process holds the
  // file: has it open (Windows; on POSIX seen only for this user's own file
  // where a lease can be asked for, Linux) or locked. A mailbox opened to
  // append on POSIX is held by those locks alone: a reader that merely has
  // it open to show it, as mail readers keep their mailbox all day, is no
  // holder; so is a kOwnFileHeld file by its fcntl lock alone. Only regular disk files open: a folder, device, FIFO or socket
  // is refused before a byte can move, and no open waits on one. The
  // position starts at the first byte.
  [[nodiscard]] virtual int Open(const char* name, Opening opening, OpenedFile* file) = 0;
  // Takes the lock file `lock` as the mail programs of the system take one
  // beside a mailbox, once, without waiting: 0 when this call made it (its
  // identity in `id`), kHeldElsewhere while another process holds it, any
  // other error when no lock file can be made here at all (also where the
  // system has no such locks).
  [[nodiscard]] virtual int LockName(const char* lock, FileId* id) = 0;
  // Gives up the lock file that LockName made as `id`, only while it is
  // still that file with the bytes this run wrote in it: a program that
  // broke it and made its own keeps that one.
  [[nodiscard]] virtual int UnlockName(const char* lock, const FileId& id) = 0;
  // Marks the lock file that LockName made as `id` as still in use, as
  // liblockfile's lockfile_touch does (its time of change is now), only
  // while it is still that file with this run's bytes: a lock nobody has
  // touched for long is stale to other programs.
  [[nodiscard]] virtual int TouchName(const char* lock, const FileId& id) = 0;

  // An open file's bytes: the copy through the channels, and the journal's
  // and the repair's reads and writes at their places.

  // One read of at most `count` bytes at the current position.
  [[nodiscard]] virtual int Read(FileHandle file, char* buffer, size_t count,
                   size_t* got) = 0;
  // Writes all `count` bytes at the current position, or fails.
  [[nodiscard]] virtual int Write(FileHandle file, const char* data, size_t count) = 0;
  // Reads exactly `count` bytes at byte offset `offset`, or fails (EIO, or
  // ERROR_HANDLE_EOF, for bytes that are not there). Safe in a signal
  // handler. The position for Read and Write stays where it was.
  [[nodiscard]] virtual int ReadAt(FileHandle file, uint64_t offset, char* buffer,
                     size_t count) = 0;
  // Writes all `count` bytes at byte offset `offset`, also on a file opened
  // to append, or fails. The position for Read and Write stays where it
  // was.
  [[nodiscard]] virtual int WriteAt(FileHandle file, uint64_t offset, const char* data,
                      size_t count) = 0;
  // Safe in a signal handler.
  [[nodiscard]] virtual int Size(FileHandle file, uint64_t* size) = 0;
  // Moves to byte offset `offset` from the start; a negative one is refused.
  [[nodiscard]] virtual int Seek(FileHandle file, int64_t offset) = 0;
  // Ends the file after its first `length` bytes. Safe in a signal handler.
  [[nodiscard]] virtual int Truncate(FileHandle file, uint64_t length) = 0;
  // Returns once the file's bytes are on the disk. Safe in a signal
  // handler.
  [[nodiscard]] virtual int Flush(FileHandle file) = 0;
  // Safe in a signal handler.
  [[nodiscard]] virtual int Close(FileHandle file) = 0;

  // Names in their folders: what a name is, and the entries a hand-off
  // removes, moves and puts on the disk (the old spool file, the companion,
  // the journal, what an undo removes, a Maildir file's move into new/).

  // What `name` is, following links; a missing file is no failure. Safe in
  // a signal handler.
  [[nodiscard]] virtual int Inspect(const char* name, FileFacts* facts) = 0;
  // Deletes `name`. Fails while the file is read-only, and while another
  // process holds it as Open tells a holder (POSIX: a process that merely
  // has it open may go unseen). Safe in a signal handler.
  [[nodiscard]] virtual int Remove(const char* name) = 0;
  // Deletes `name` if it is still the file `id` itself, for undoing what
  // this run made: on POSIX the name's own entry (a link to the file is
  // not the file) whoever holds the file; on Windows what the name leads
  // to, which is not deleted while another process holds it or it is
  // read-only. Safe in a signal handler.
  [[nodiscard]] virtual int RemoveIfSame(const char* name, const FileId& id) = 0;
  // Moves the file `from` to the name `to` on the same volume, and fails
  // with kNameTaken when anything is at `to`, a link that leads nowhere
  // included: that is never replaced, whoever makes it at the same moment.
  // Where the name `from` stays after `to` was made (a link, then an
  // unlink), the move has still succeeded: the file is at `to`.
  [[nodiscard]] virtual int MoveWithoutReplace(const char* from, const char* to) = 0;
  // Returns once the entry of `name` in its folder is on the disk
  // (Windows: at once; there the program leaves its folders' entries to
  // the file system).
  [[nodiscard]] virtual int FlushFolderOf(const char* name) = 0;

  // Makes the folder `path` and each folder above it that is missing, each
  // for this user alone (0700 on POSIX), and puts each on the disk with its
  // entry in the folder above it (FlushFolderOf): 0 when a folder is there
  // now.
  [[nodiscard]] virtual int MakeFolders(const char* path) = 0;

  // Whose files a run may act on: the journal another user's run left.

  // Whether the owner of the open file `file` (at `name`) could write the
  // open file `target` all the same, by its permissions: 0 for this user's
  // own file, root's, or one whose owner owns `target` and may write it,
  // belongs to a group that may write it, or is anyone where anyone may;
  // kStranger when not. On POSIX a group is known to be its owner's when
  // it is the file's own and the file lies in a folder that only its owner
  // and group may write (a file is given another group only by a member of
  // that group, or by a set-group-id folder it was made in). Windows (and
  // Wine, which tells no Unix owner): 0.
  [[nodiscard]] virtual int OwnerMayWrite(const char* name, FileHandle file,
                            FileHandle target) = 0;
  // Lets whoever may read and write the open file `like` read and write the
  // open file `file` (at `name`), which this run made, no more: on POSIX
  // `file` takes `like`'s group where this user belongs to it, and `like`'s
  // read and write permissions for that group and for others. Made by root
  // for another user's `like` outside a folder only root may enter, it is
  // given to that user, whose runs then act on it as on their own, where
  // that user may remove it (a folder of that user's, or one everyone may
  // write); elsewhere (a mail spool) it is left as it is and the answer is
  // kStranger. Nothing on Windows.
  [[nodiscard]] virtual int ShareAs(const char* name, FileHandle file, FileHandle like) = 0;

  // Folder searches: the lookup's FindFile, the clean-up of the files a
  // Maildir or MH delivery staged, a staging name's check, an MH folder's
  // entries, the journals in the state folder and the names of a file in
  // its folder.

  // Starts a directory search for `pattern` (zero-terminated) and reads its
  // first entry. A pattern naming a folder by a trailing separator searches
  // the folder's entries. Fails when nothing matches or there is no such
  // folder (kNoFile), or with the system's error when the search cannot be
  // made; then no search stays open.
  [[nodiscard]] virtual int FindFirst(const char* pattern, SearchHandle* search,
                        DirEntry* entry) = 0;
  // Fails when there are no more entries (kNoFile), or with the system's
  // error when the folder cannot be read on.
  [[nodiscard]] virtual int FindNext(SearchHandle search, DirEntry* entry) = 0;
  virtual void FindClose(SearchHandle search) = 0;
  // Every entry of the folder `folder` but "." and "..", each with its
  // name and its attributes as FindFirst gives them (a link by what it
  // leads to), but no times: as cheaply as the system tells (POSIX: the
  // entry's type from the folder itself, a look at the entry only for a
  // link or where the folder tells no type). For an MH folder's form and
  // numbers, which a large folder would otherwise pay a look an entry for.
  [[nodiscard]] virtual int ListFolder(const char* folder, std::vector<DirEntry>* entries) = 0;
};

// The host system's file system; the default for Files().
FileSystem& HostFileSystem();

FileSystem& Files();
void SetFileSystem(FileSystem* files);  // nullptr restores the host's

// For tests, as SQLite's aSyscall[] lets its tests do: makes call `nth`
// (from 1) of the system calls that the host's file system makes for
// `name` fail underneath the interface, as if the system had refused it.
// The names say what a call does: "open", "identify" (fstat;
// GetFileInformationByHandle), "look" (stat, lstat; the full path), "lock"
// (fcntl, flock; LockFile), "read", "write", "seek", "size", "truncate",
// "flush", "close", "delete", "search", "lockfile" (liblockfile; the dot
// lock under Wine), "kind" (GetFileType), "proc" (the looks at the Unix processes
// under Wine), "wine" (the look for Wine itself, which, failed, leaves the
// program as on Windows), "move" (renameat2, link; MoveFileExA,
// CreateHardLinkA, and under Wine the replacing move onto a name this run
// made), "spawn" (under Wine, the start of the run that makes the
// desktop's request, which, failed, leaves the request to this run),
// "mkdir" (mkdir; CreateDirectoryA). False for a name this platform's file
// system does not make.
bool FailSystemCall(const char* name, int nth);

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_FILE_SYSTEM_H_
