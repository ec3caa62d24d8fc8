#include <sys/stat.h>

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

}  // namespace msglift::test
