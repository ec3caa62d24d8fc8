#include "platform/windows_api.h"
#include "test_support.h"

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

}  // namespace msglift::test
