// The Win32 file system under Wine, where its files are shared with Linux
// programs: the table of the handles opened to append, a deletion's lock,
// the looks that tell a Unix link, and a move that replaces nothing.
#include <atomic>
#include <string>

#include "platform/fault_table.h"
#include "platform/win32/files.h"
#include "platform/win32/guard.h"
#include "platform/win32/wine.h"

namespace msglift::win32 {

using namespace fault;

namespace {

// The handles opened to append, under Wine, where every write to them
// goes to the end. Kept without a lock of their own: the early end closes
// a handle from the control handler's thread.
class AppendHandles {
 public:
  bool Add(HANDLE handle) {
    for (auto& slot : slots_) {
      intptr_t empty = 0;
      if (slot.compare_exchange_strong(empty, AsValue(handle))) return true;
    }
    return false;
  }
  void Remove(HANDLE handle) {
    for (auto& slot : slots_) {
      intptr_t value = AsValue(handle);
      slot.compare_exchange_strong(value, 0);
    }
  }
  bool Has(HANDLE handle) const {
    for (const auto& slot : slots_)
      if (slot.load() == AsValue(handle)) return true;
    return false;
  }

 private:
  std::atomic<intptr_t> slots_[4] = {};
};

AppendHandles g_appending;

// The folder that holds `name`, as a full path ("C:\" for a name in a
// drive's root); empty when it cannot be told.
std::string FolderOfName(const char* name) {
  char full[MAX_PATH];
  DWORD length = GetFullPathNameA(name, sizeof full, full, nullptr);
  if (length == 0 || length >= sizeof full) return "";
  std::string whole(full, length);
  size_t cut = whole.find_last_of('\\');
  if (cut == std::string::npos) return "";
  return whole.substr(0, cut == 2 && whole[1] == ':' ? 3 : cut);
}

}  // namespace

bool AddAppending(HANDLE handle) { return g_appending.Add(handle); }
void RemoveAppending(HANDLE handle) { g_appending.Remove(handle); }
bool Appending(HANDLE handle) { return g_appending.Has(handle); }

bool IsUnixLinkOpen(const char* name, HANDLE handle) {
  std::string full = FullName(name);
  return !full.empty() && IsUnixLink(full.c_str(), handle);
}

void MakeWritable(const char* name) {
  DWORD attributes = GetFileAttributesA(name);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesA(name, attributes & ~FILE_ATTRIBUTE_READONLY);
}

DeletionLock::DeletionLock(const char* name) {
  DWORD error = 0;
  handle_ = OpenToLook(name, GENERIC_READ | GENERIC_WRITE, &error);
  if (handle_ == INVALID_HANDLE_VALUE && !IsMissing(error))
    handle_ = OpenToLook(name, GENERIC_READ, &error);
  if (handle_ == INVALID_HANDLE_VALUE) return;
  held_ = RefuseNonDisk(handle_) == 0 && LockWhole(handle_) == kHeldElsewhere;
}

DeletionLock::~DeletionLock() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseGuarded(handle_);
}

bool IsUnixLinkName(const char* name) {
  if (!UnderWine()) return false;
  DWORD opened = 0;
  HANDLE handle = OpenToLook(FullName(name).c_str(), 0, &opened);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool link = IsUnixLinkOpen(name, handle);
  CloseGuarded(handle);
  return link;
}

bool NothingAt(const char* name) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  DWORD error = Guarded([&] { attributes = GetFileAttributesA(name); });
  return attributes == INVALID_FILE_ATTRIBUTES &&
         (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

std::string MadeAt(const char* name, HANDLE handle) {
  if (!UnderWine() || !IsUnixLinkOpen(name, handle)) return name;
  std::string behind = FinalPath(FullName(name).c_str());
  return behind.empty() ? name : behind;
}

// A folder's entries lie on a Linux file system under Wine, which keeps a
// new entry (the journal's, a Maildir file's in new/) through a power cut
// only once its folder is flushed: Wine flushes a folder's handle that may
// write as fsync flushes the folder.
int FlushFolderUnderWine(const char* name) {
  std::string folder = FolderOfName(name);
  if (folder.empty()) return ERROR_INVALID_NAME;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = Guarded([&] {
    if (!Failing(kOpen))
      handle = CreateFileA(folder.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  });
  if (handle == INVALID_HANDLE_VALUE) return Failure(error);
  BOOL ok = FALSE;
  error = Guarded([&] {
    if (!Failing(kFlush)) ok = FlushFileBuffers(handle);
  });
  CloseGuarded(handle);
  return Verdict(ok, error);
}

// Under Wine a hard link is link(), which refuses anything at `to` in
// one step; MoveFileExA without replacing is a look and then a rename
// there, which another program can slip a file in between.
int HardLink(const char* from, const char* to) {
  BOOL ok = FALSE;
  DWORD error = Guarded([&] {
    if (!Failing(kMove)) ok = CreateHardLinkA(to, from, nullptr);
  });
  return Placed(ok, error);
}

// Where the file system has no hard links (vfat) under Wine: the new name
// is taken by an exclusive creation, which refuses anything there in one
// step, and the file is then moved over that empty file of this run's.
int ReserveAndMove(const char* from, const char* to) {
  DWORD error = 0;
  HANDLE made = CreateUnshared(to, GENERIC_WRITE, &error, CREATE_NEW);
  if (made == INVALID_HANDLE_VALUE)
    return error == ERROR_FILE_EXISTS ? kNameTaken : OpenFailure(error);
  BY_HANDLE_FILE_INFORMATION info;
  int identified = InfoOf(made, &info);
  CloseGuarded(made);
  int moved = MoveGuarded(from, to, MOVEFILE_REPLACE_EXISTING);
  // Only the empty file made here goes again, never another's; one that
  // cannot go stays empty under the name, and the move's failure is the
  // answer either way.
  if (moved != 0 && identified == 0) (void)HostFileSystem().RemoveIfSame(to, IdOf(info));
  return moved;
}

}  // namespace msglift::win32
