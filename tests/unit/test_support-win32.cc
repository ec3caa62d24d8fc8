#include <cstdlib>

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
  // Set by the Wine runner: Wine run as root ignores the attribute.
  const char* root = std::getenv("MSGLIFT_WINE_AS_ROOT");
  if (root && root[0] == '1') return false;
  return SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace msglift::test
