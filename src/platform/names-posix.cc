// Path names on POSIX, where the system takes each name as it is given.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/names.h"

namespace msglift::host {

namespace {

Text CurrentFolder() {
  char* cwd = getcwd(nullptr, 0);
  Text folder = cwd ? cwd : "";
  std::free(cwd);
  return folder;
}

// The parts of `path` between its slashes, "." and ".." resolved by their
// text; ".." at the root stays at the root.
std::vector<Text> ResolvedParts(const Text& path) {
  std::vector<Text> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == Text::npos) slash = path.size();
    Text part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  return parts;
}

}  // namespace

Text FullPath(const Text& path) {
  Text absolute = path.starts_with('/') ? path : CurrentFolder() + "/" + path;
  Text full;
  for (const Text& part : ResolvedParts(absolute)) full += "/" + part;
  return full.empty() ? "/" : full;
}

Text LongName(const Text& path) { return path; }

bool InDeviceNamespace(const Text&) { return false; }

bool DesktopMayRewrite(const Text&) { return false; }

Text InFolder(const Text& folder, const Text& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

}  // namespace msglift::host
