// A file system that fails one chosen call and passes every other to the
// host's: for the fault paths the operating system cannot produce on
// demand. The failing call does not reach the system, except a close,
// which releases its handle all the same.
#ifndef MSGLIFT_TESTS_FAULT_FAILING_FILE_SYSTEM_H_
#define MSGLIFT_TESTS_FAULT_FAILING_FILE_SYSTEM_H_

#include <string>
#include <utility>

#include "platform/forwarding_file_system.h"
#include "platform/host.h"

namespace msglift::test {

class FailingFileSystem : public ForwardingFileSystem {
 public:
  // Fails call number `nth` (from 1) of the kind `op`: "open", "read",
  // "inspect", "write", "size", "seek", "truncate", "flush", "close",
  // "remove", "findfirst", "findnext", "lock", "unlock", "folder",
  // "readat", "writeat", "move". The kind "gone" deletes the file before
  // open `nth`, as a host that deletes its message between the lookup and
  // the open does; "stall" holds write `nth` back for two seconds and then
  // makes it, so that another program acts between two writes of a run.
  FailingFileSystem(std::string op, int nth) : op_(std::move(op)), nth_(nth) {}

  int Open(const char* name, Opening opening, OpenedFile* file) override {
    if (op_ == "gone" && ++seen_ == nth_) ForwardingFileSystem::Remove(name);
    return Fails("open") ? kError : ForwardingFileSystem::Open(name, opening, file);
  }
  int LockName(const char* lock, FileId* id) override {
    return Fails("lock") ? kError : ForwardingFileSystem::LockName(lock, id);
  }
  int UnlockName(const char* lock) override {
    return Fails("unlock") ? kError : ForwardingFileSystem::UnlockName(lock);
  }
  int FlushFolderOf(const char* name) override {
    return Fails("folder") ? kError : ForwardingFileSystem::FlushFolderOf(name);
  }
  int RemoveIfSame(const char* name, const FileId& id) override {
    return Fails("remove") ? kError : ForwardingFileSystem::RemoveIfSame(name, id);
  }
  int Inspect(const char* name, FileFacts* facts) override {
    return Fails("inspect") ? kError : ForwardingFileSystem::Inspect(name, facts);
  }
  int Read(FileHandle file, char* buffer, size_t count, size_t* got) override {
    return Fails("read") ? kError
                         : ForwardingFileSystem::Read(file, buffer, count, got);
  }
  int Write(FileHandle file, const char* data, size_t count) override {
    if (op_ == "stall" && ++seen_ == nth_) Stall(2000);
    return Fails("write") ? kError : ForwardingFileSystem::Write(file, data, count);
  }
  int ReadAt(FileHandle file, uint64_t offset, char* buffer,
             size_t count) override {
    return Fails("readat") ? kError
                           : ForwardingFileSystem::ReadAt(file, offset, buffer, count);
  }
  int WriteAt(FileHandle file, uint64_t offset, const char* data,
              size_t count) override {
    return Fails("writeat") ? kError
                            : ForwardingFileSystem::WriteAt(file, offset, data, count);
  }
  int Size(FileHandle file, uint64_t* size) override {
    return Fails("size") ? kError : ForwardingFileSystem::Size(file, size);
  }
  int Seek(FileHandle file, int64_t offset) override {
    return Fails("seek") ? kError : ForwardingFileSystem::Seek(file, offset);
  }
  int Truncate(FileHandle file, uint64_t length) override {
    return Fails("truncate") ? kError : ForwardingFileSystem::Truncate(file, length);
  }
  int Flush(FileHandle file) override {
    return Fails("flush") ? kError : ForwardingFileSystem::Flush(file);
  }
  int Close(FileHandle file) override {
    // The handle is released all the same, as a failing close does.
    int error = ForwardingFileSystem::Close(file);
    return Fails("close") ? kError : error;
  }
  int Remove(const char* name) override {
    return Fails("remove") ? kError : ForwardingFileSystem::Remove(name);
  }
  int FindFirst(const char* pattern, SearchHandle* search,
                DirEntry* entry) override {
    return Fails("findfirst") ? kError
                              : ForwardingFileSystem::FindFirst(pattern, search, entry);
  }
  int FindNext(SearchHandle search, DirEntry* entry) override {
    return Fails("findnext") ? kError : ForwardingFileSystem::FindNext(search, entry);
  }
  int MoveWithoutReplace(const char* from, const char* to) override {
    return Fails("move") ? kError : ForwardingFileSystem::MoveWithoutReplace(from, to);
  }

 private:
  static void Stall(long long milliseconds) {
    long long until = host::Milliseconds() + milliseconds;
    while (host::Milliseconds() < until) host::PauseAWhile(20);
  }

  static constexpr int kError = 5;  // EIO and ERROR_ACCESS_DENIED alike

  bool Fails(const char* op) { return op_ == op && ++seen_ == nth_; }

  std::string op_;
  int nth_;
  int seen_ = 0;
};

}  // namespace msglift::test

#endif  // MSGLIFT_TESTS_FAULT_FAILING_FILE_SYSTEM_H_
