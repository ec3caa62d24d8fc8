// msglift with a file system that fails one chosen call, for the fault paths
// the operating system cannot produce on demand. MSGLIFT_FAIL names the call
// and its number, e.g. "write:2" fails the second write; the call then
// fails without reaching the system.
#include <cstdlib>
#include <cstring>
#include <string>

#include "front/startup.h"
#include "platform/file_system.h"

namespace msglift {
namespace {

class FailingFileSystem : public FileSystem {
 public:
  FailingFileSystem(std::string op, int nth) : op_(std::move(op)), nth_(nth) {}

  int Open(const char* name, FileHandle* file, bool* disk) override {
    return Fails("open") ? kError : Host().Open(name, file, disk);
  }
  int Read(FileHandle file, char* buffer, size_t count, size_t* got) override {
    return Fails("read") ? kError : Host().Read(file, buffer, count, got);
  }
  int Write(FileHandle file, const char* data, size_t count) override {
    return Fails("write") ? kError : Host().Write(file, data, count);
  }
  int Size(FileHandle file, uint64_t* size) override {
    return Fails("size") ? kError : Host().Size(file, size);
  }
  int Seek(FileHandle file, int64_t offset) override {
    return Fails("seek") ? kError : Host().Seek(file, offset);
  }
  int Truncate(FileHandle file) override {
    return Fails("truncate") ? kError : Host().Truncate(file);
  }
  int Close(FileHandle file) override {
    // The handle is released all the same, as a failing close does.
    int error = Host().Close(file);
    return Fails("close") ? kError : error;
  }
  int Remove(const char* name) override {
    return Fails("remove") ? kError : Host().Remove(name);
  }
  int FindFirst(const char* pattern, SearchHandle* search,
                DirEntry* entry) override {
    return Fails("findfirst") ? kError : Host().FindFirst(pattern, search, entry);
  }
  int FindNext(SearchHandle search, DirEntry* entry) override {
    return Fails("findnext") ? kError : Host().FindNext(search, entry);
  }
  void FindClose(SearchHandle search) override { Host().FindClose(search); }

 private:
  static constexpr int kError = 5;  // EIO and ERROR_ACCESS_DENIED alike

  static FileSystem& Host() { return HostFileSystem(); }
  bool Fails(const char* op) { return op_ == op && ++seen_ == nth_; }

  std::string op_;
  int nth_;
  int seen_ = 0;
};

}  // namespace
}  // namespace msglift

int main(int argc, char** argv) {
  const char* spec = std::getenv("MSGLIFT_FAIL");
  std::string op = spec ? spec : "";
  int nth = 1;
  if (size_t colon = op.find(':'); colon != std::string::npos) {
    nth = std::atoi(op.c_str() + colon + 1);
    op.resize(colon);
  }
  static msglift::FailingFileSystem files(op, nth);
  msglift::SetFileSystem(&files);
  msglift::RunProcess(argc, argv);
}
