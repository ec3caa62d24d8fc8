#include "platform/win32/windows_api.h"
#include "test_support.h"

#include <stdexcept>

namespace msglift::test {

const char kSeparator = '\\';
const bool kNamesIgnoreCase = true;

std::string MakeHiddenFile(const TempDir& dir, const std::string& name,
                           const std::string& bytes) {
  std::string path = dir.Path(name);
  WriteBytes(path, bytes);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
  return path;
}

bool MakeReadOnly(const std::string& path) {
  if (SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY) == 0)
    return false;
  // Wine run as root opens read-only files for writing all the same.
  HANDLE probe = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return true;
  CloseHandle(probe);
  return false;
}

GuardedBytes::GuardedBytes(size_t size) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const size_t page = system.dwPageSize;
  const size_t usable = (size + page - 1) / page * page;
  mapped_ = usable + page;
  base_ = static_cast<char*>(
      VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base_ == nullptr) throw std::runtime_error("VirtualAlloc failed");
  DWORD before = 0;
  if (VirtualProtect(base_ + usable, page, PAGE_NOACCESS, &before) == 0)
    throw std::runtime_error("VirtualProtect failed");
  data_ = base_ + usable - size;
}

GuardedBytes::~GuardedBytes() { VirtualFree(base_, 0, MEM_RELEASE); }

}  // namespace msglift::test
