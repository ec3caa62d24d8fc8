#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "test_support.h"

namespace msglift::test {

const char kSeparator = '/';
const bool kNamesIgnoreCase = false;

std::string MakeHiddenFile(const TempDir& dir, const std::string& name,
                           const std::string& bytes) {
  std::string path = dir.Path("." + name);
  WriteBytes(path, bytes);
  return path;
}

bool MakeReadOnly(const std::string& path) {
  return chmod(path.c_str(), 0444) == 0;
}

GuardedBytes::GuardedBytes(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t usable = (size + page - 1) / page * page;
  mapped_ = usable + page;
  void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
  base_ = static_cast<char*>(base);
  if (mprotect(base_ + usable, page, PROT_NONE) != 0)
    throw std::runtime_error("mprotect failed");
  data_ = base_ + usable - size;
}

GuardedBytes::~GuardedBytes() { munmap(base_, mapped_); }

}  // namespace msglift::test
