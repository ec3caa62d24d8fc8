// A file system that fails one chosen call and passes every other to the
// host's: for the fault paths the operating system cannot produce on
// demand. The failing call does not reach the system, except a close,
// which releases its handle all the same.
#ifndef MSGLIFT_TESTS_FAULT_FAILING_FILE_SYSTEM_H_
#define MSGLIFT_TESTS_FAULT_FAILING_FILE_SYSTEM_H_

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/forwarding_file_system.h"
#include "platform/host.h"

namespace msglift::test {

class FailingFileSystem : public ForwardingFileSystem {
 public:
  // Fails call number `nth` (from 1) of the kind `op`: "open", "read",
  // "inspect", "write", "size", "seek", "truncate", "flush", "close",
  // "remove", "findfirst", "findnext", "lock", "unlock", "touch", "folder",
  // "readat", "writeat", "move", "list". The kind "gone" deletes the file
  // before open `nth`, as a host that deletes its message between the
  // lookup and the open does; "taken" puts a file at the name before open `nth`, as
  // another delivery that chose the same name would; "stall" holds write
  // `nth` back for two seconds and then makes it, so that another program
  // acts between two writes of a run; "stop" stops the process (SIGSTOP,
  // where the system has one) before write `nth`, until a SIGCONT lets it
  // make the write.
  // With `file` set only the calls on that file count: the file of that
  // name, or every file in the folder of that name (a name without its
  // folders: "mbox", "mbox.jnl", a Maildir's "tmp"), so that a case names
  // the call by what it does ("the second write to mbox") and not by the
  // order of every call before it. A call that a handle makes counts for
  // the name the handle was opened with, a search's next entry for the
  // pattern it began with, a move for both its names.
  //
  // The chosen call, once reached, says so on standard error ("msglift-
  // fault: <spec> reached"; a stall also "<spec> over" when it lets the
  // write go), so that a case can tell a fault that never came from one
  // the program got past.
  //
  // Each fails its own call and passes the rest to `to`, so several can be
  // stacked, one over the other, each with its own count.
  FailingFileSystem(std::string spec, std::string op, std::string file, int nth,
                    FileSystem& to = HostFileSystem())
      : ForwardingFileSystem(to), spec_(std::move(spec)), op_(std::move(op)),
        file_(std::move(file)), nth_(nth) {}
  FailingFileSystem(const std::string& op, int nth)
      : FailingFileSystem(op + ":" + std::to_string(nth), op, "", nth) {}

  // Whether the chosen call came.
  bool reached() const { return seen_ >= nth_; }

  int Open(const char* name, Opening opening, OpenedFile* file) override {
    if (Reached("gone", name)) ForwardingFileSystem::Remove(name);
    if (Reached("taken", name)) Plant(name);
    if (Reached("open", name)) return kError;
    int error = ForwardingFileSystem::Open(name, opening, file);
    if (error == 0 && Counts(name)) Remember(file->handle);
    return error;
  }
  int LockName(const char* lock, FileId* id) override {
    return Reached("lock", lock) ? kError : ForwardingFileSystem::LockName(lock, id);
  }
  int UnlockName(const char* lock, const FileId& id) override {
    return Reached("unlock", lock) ? kError
                                   : ForwardingFileSystem::UnlockName(lock, id);
  }
  int TouchName(const char* lock, const FileId& id) override {
    return Reached("touch", lock) ? kError
                                  : ForwardingFileSystem::TouchName(lock, id);
  }
  int FlushFolderOf(const char* name) override {
    return Reached("folder", name) ? kError : ForwardingFileSystem::FlushFolderOf(name);
  }
  int RemoveIfSame(const char* name, const FileId& id) override {
    return Reached("remove", name) ? kError
                                   : ForwardingFileSystem::RemoveIfSame(name, id);
  }
  int Inspect(const char* name, FileFacts* facts) override {
    return Reached("inspect", name) ? kError : ForwardingFileSystem::Inspect(name, facts);
  }
  int Read(FileHandle file, char* buffer, size_t count, size_t* got) override {
    return Reached("read", file) ? kError
                                 : ForwardingFileSystem::Read(file, buffer, count, got);
  }
  int Write(FileHandle file, const char* data, size_t count) override {
    if (Reached("stall", file)) Stall(2000);
    if (Reached("stop", file)) StopHere();
    return Reached("write", file) ? kError
                                  : ForwardingFileSystem::Write(file, data, count);
  }
  int ReadAt(FileHandle file, uint64_t offset, char* buffer,
             size_t count) override {
    return Reached("readat", file)
               ? kError
               : ForwardingFileSystem::ReadAt(file, offset, buffer, count);
  }
  int WriteAt(FileHandle file, uint64_t offset, const char* data,
              size_t count) override {
    return Reached("writeat", file)
               ? kError
               : ForwardingFileSystem::WriteAt(file, offset, data, count);
  }
  int Size(FileHandle file, uint64_t* size) override {
    return Reached("size", file) ? kError : ForwardingFileSystem::Size(file, size);
  }
  int Seek(FileHandle file, int64_t offset) override {
    return Reached("seek", file) ? kError : ForwardingFileSystem::Seek(file, offset);
  }
  int Truncate(FileHandle file, uint64_t length) override {
    return Reached("truncate", file) ? kError
                                     : ForwardingFileSystem::Truncate(file, length);
  }
  int Flush(FileHandle file) override {
    return Reached("flush", file) ? kError : ForwardingFileSystem::Flush(file);
  }
  int Close(FileHandle file) override {
    // The handle is released all the same, as a failing close does.
    int error = ForwardingFileSystem::Close(file);
    bool failing = Reached("close", file);
    Forget(file);
    return failing ? kError : error;
  }
  int Remove(const char* name) override {
    return Reached("remove", name) ? kError : ForwardingFileSystem::Remove(name);
  }
  int FindFirst(const char* pattern, SearchHandle* search,
                DirEntry* entry) override {
    if (Reached("findfirst", pattern)) return kError;
    int error = ForwardingFileSystem::FindFirst(pattern, search, entry);
    if (error == 0 && Counts(pattern)) searches_.push_back(*search);
    return error;
  }
  int FindNext(SearchHandle search, DirEntry* entry) override {
    return Reached("findnext", file_.empty() || Searching(search))
               ? kError
               : ForwardingFileSystem::FindNext(search, entry);
  }
  void FindClose(SearchHandle search) override {
    std::erase(searches_, search);
    ForwardingFileSystem::FindClose(search);
  }
  int ListFolder(const char* folder, std::vector<DirEntry>* entries) override {
    return Reached("list", ListsChosen(folder))
               ? kError
               : ForwardingFileSystem::ListFolder(folder, entries);
  }
  int MoveWithoutReplace(const char* from, const char* to) override {
    return Reached("move", Names(from) || Names(to))
               ? kError
               : ForwardingFileSystem::MoveWithoutReplace(from, to);
  }

 private:
  static constexpr int kError = 5;  // EIO and ERROR_ACCESS_DENIED alike

  // Puts a file at `name`, as another delivery that chose the same name a
  // moment before would; made on the host's file system itself, so that no
  // other seam counts it as one of the program's calls.
  static void Plant(const char* name) {
    OpenedFile planted;
    if (HostFileSystem().Open(name, Opening::kCreateOnly, &planted) != 0) return;
    // A file at the name is all that counts; its bytes barely.
    (void)HostFileSystem().Write(planted.handle, "taken\n", 6);
    (void)HostFileSystem().Close(planted.handle);
  }

  // Windows has no stop a test could send; its cases take the stall.
  static void StopHere() {
#ifdef SIGSTOP
    raise(SIGSTOP);
#endif
  }

  void Stall(long long milliseconds) const {
    long long until = host::Milliseconds() + milliseconds;
    while (host::Milliseconds() < until) host::PauseAWhile(20);
    Say("over");
  }

  // Whether this call, of the kind `op` and on the chosen file (`counts`),
  // is the chosen one; said on standard error when it is.
  bool Reached(const char* op, bool counts = true) {
    if (op_ != op || !counts || ++seen_ != nth_) return false;
    Say("reached");
    return true;
  }
  bool Reached(const char* op, const char* name) { return Reached(op, Counts(name)); }
  bool Reached(const char* op, FileHandle file) {
    return Reached(op, file_.empty() || Remembered(file));
  }
  bool Counts(const char* name) const { return file_.empty() || Names(name); }
  // Whether `search` is one of a pattern on the chosen file or in the
  // chosen folder. Searches are the program's alone, never the early end's.
  bool Searching(SearchHandle search) const {
    return std::find(searches_.begin(), searches_.end(), search) != searches_.end();
  }
  // A listing counts for the folder it lists.
  bool ListsChosen(const char* folder) const {
    std::string name = folder;
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    return file_.empty() || name.substr(name.find_last_of("/\\") + 1) == file_;
  }

  // Whether `path` is the chosen file or lies in the chosen folder.
  bool Names(const char* path) const {
    std::string folder = path;
    size_t end = folder.find_last_of("/\\");
    if (end == std::string::npos) return folder == file_;
    if (folder.substr(end + 1) == file_) return true;
    folder.resize(end);
    return folder.substr(folder.find_last_of("/\\") + 1) == file_;
  }

  // The handles open on the chosen file, each kept as handle + 1 (no handle
  // is -1), 0 for a free slot: read by the early end's calls, which may
  // come on another thread or in a signal handler.
  void Remember(FileHandle file) {
    for (auto& slot : handles_) {
      FileHandle free = 0;
      if (slot.compare_exchange_strong(free, file + 1)) return;
    }
  }
  bool Remembered(FileHandle file) const {
    for (const auto& slot : handles_)
      if (slot.load() == file + 1) return true;
    return false;
  }
  void Forget(FileHandle file) {
    for (auto& slot : handles_) {
      FileHandle open = file + 1;
      slot.compare_exchange_strong(open, 0);
    }
  }

  void Say(const char* what) const {
    std::fprintf(stderr, "msglift-fault: %s %s\n", spec_.c_str(), what);
  }

  std::string spec_, op_, file_;
  int nth_;
  int seen_ = 0;
  std::atomic<FileHandle> handles_[16] = {};
  std::vector<SearchHandle> searches_;
};

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_FAULT_FAILING_FILE_SYSTEM_H_
