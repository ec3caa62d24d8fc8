// Path names on POSIX, where the system takes each name as it is given.
#include <sys/stat.h>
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

// As many links as the system itself follows before it gives up (ELOOP).
constexpr int kMostLinks = 40;

// The target of the link `path`, read from the link's folder; empty when
// `path` is no link.
Text LinkTarget(const Text& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Text();
  std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
  ssize_t length = readlink(path.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return Text();
  Text to(target.data(), static_cast<size_t>(length));
  if (to.starts_with('/')) return to;
  size_t slash = path.rfind('/');
  return slash == Text::npos ? to : path.substr(0, slash + 1) + to;
}

}  // namespace

Text FileBehind(const Text& path) {
  Text name = path;
  for (int i = 0; i < kMostLinks; ++i) {
    Text next = LinkTarget(name);
    if (next.empty()) return name;
    name = next;
  }
  return path;
}

Text StateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return Text(state) + "/msglift";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return Text(home) + "/.local/state/msglift";
  return Text();
}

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

Text FolderOf(const Text& path) {
  size_t slash = path.rfind('/');
  return slash == Text::npos ? Text() : path.substr(0, slash + 1);
}

}  // namespace msglift::host
