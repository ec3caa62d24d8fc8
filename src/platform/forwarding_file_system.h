// A file system that passes every call to another one: the base of those
// that change a few calls and leave the rest to the host's (the fault seam,
// the fuzz target's confined one).
#ifndef MSGLIFT_PLATFORM_FORWARDING_FILE_SYSTEM_H_
#define MSGLIFT_PLATFORM_FORWARDING_FILE_SYSTEM_H_

#include "platform/file_system.h"

namespace msglift {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& to = HostFileSystem()) : to_(to) {}

  int Open(const char* name, Opening opening, OpenedFile* file) override {
    return to_.Open(name, opening, file);
  }
  int LockName(const char* lock, FileId* id) override {
    return to_.LockName(lock, id);
  }
  int UnlockName(const char* lock, const FileId& id) override {
    return to_.UnlockName(lock, id);
  }
  int TouchName(const char* lock, const FileId& id) override {
    return to_.TouchName(lock, id);
  }
  int FlushFolderOf(const char* name) override {
    return to_.FlushFolderOf(name);
  }
  int RemoveIfSame(const char* name, const FileId& id) override {
    return to_.RemoveIfSame(name, id);
  }
  int Inspect(const char* name, FileFacts* facts) override {
    return to_.Inspect(name, facts);
  }
  int Read(FileHandle file, char* buffer, size_t count, size_t* got) override {
    return to_.Read(file, buffer, count, got);
  }
  int Write(FileHandle file, const char* data, size_t count) override {
    return to_.Write(file, data, count);
  }
  int ReadAt(FileHandle file, uint64_t offset, char* buffer,
             size_t count) override {
    return to_.ReadAt(file, offset, buffer, count);
  }
  int WriteAt(FileHandle file, uint64_t offset, const char* data,
              size_t count) override {
    return to_.WriteAt(file, offset, data, count);
  }
  int Size(FileHandle file, uint64_t* size) override {
    return to_.Size(file, size);
  }
  int Seek(FileHandle file, int64_t offset) override {
    return to_.Seek(file, offset);
  }
  int Truncate(FileHandle file, uint64_t length) override {
    return to_.Truncate(file, length);
  }
  int Flush(FileHandle file) override { return to_.Flush(file); }
  int Close(FileHandle file) override { return to_.Close(file); }
  int Remove(const char* name) override { return to_.Remove(name); }
  int MakeFolders(const char* path) override { return to_.MakeFolders(path); }
  int OwnerMayWrite(const char* name, FileHandle file,
                    FileHandle target) override {
    return to_.OwnerMayWrite(name, file, target);
  }
  int ShareAs(const char* name, FileHandle file, FileHandle like) override {
    return to_.ShareAs(name, file, like);
  }
  int FindFirst(const char* pattern, SearchHandle* search,
                DirEntry* entry) override {
    return to_.FindFirst(pattern, search, entry);
  }
  int FindNext(SearchHandle search, DirEntry* entry) override {
    return to_.FindNext(search, entry);
  }
  void FindClose(SearchHandle search) override { to_.FindClose(search); }
  int ListFolder(const char* folder, std::vector<DirEntry>* entries) override {
    return to_.ListFolder(folder, entries);
  }
  int MoveWithoutReplace(const char* from, const char* to) override {
    return to_.MoveWithoutReplace(from, to);
  }

 private:
  FileSystem& to_;
};

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_FORWARDING_FILE_SYSTEM_H_
