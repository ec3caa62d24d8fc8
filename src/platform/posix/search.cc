// Folder searches on POSIX: a pattern's wildcards matched here against
// readdir's entries ("*" and "?", as FindFirstFileA takes them), a name
// without any looked at directly; and a folder's entries as cheaply as the
// folder tells their kinds.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault_table.h"
#include "platform/host_search.h"
#include "platform/posix/posix.h"

namespace msglift::posix {

namespace {

using namespace fault;


// "*" matches any run of bytes, "?" any one byte; all else byte for byte.
bool Matches(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || *pattern == *name) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

struct Search {
  DIR* dir = nullptr;  // none for a pattern without wildcards
  std::string folder;  // with its trailing "/", or empty
  std::string pattern;
};

uint32_t AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return kAttrDirectory;
  return S_ISREG(st.st_mode) ? 0 : kAttrSystem;
}

// The entry `name`, as `followed` (a stat through links, or null for a
// link that leads nowhere, which is no plain file) shows it.
void Describe(const std::string& name, const struct stat* followed,
              DirEntry* entry) {
  entry->name = name;
  entry->attributes = name[0] == '.' ? kAttrHidden : 0;
  entry->last_used = 0;
  if (followed == nullptr) {
    entry->attributes |= kAttrSystem;
    return;
  }
  entry->attributes |= AttributesOf(*followed);
  entry->last_used =
      std::max(Nanoseconds(followed->st_atim), Nanoseconds(followed->st_mtim));
}

void Describe(const std::string& path, const std::string& name,
              DirEntry* entry) {
  struct stat st;
  Describe(name, stat(path.c_str(), &st) == 0 ? &st : nullptr, entry);
}

// What a search that found nothing met: no such entry or folder, or a
// name that runs through a file, is nothing found; anything else is the
// search's failure.
int NothingFound(int error) {
  return error == ENOENT || error == ENOTDIR ? kNoFile : error;
}

// readdir tells the end from a failure by errno alone.
int NextMatch(Search& search, DirEntry* entry) {
  if (!search.dir) return kNoFile;
  errno = 0;
  while (const dirent* d = readdir(search.dir)) {
    if (!Matches(search.pattern.c_str(), d->d_name)) {
      errno = 0;
      continue;
    }
    Describe(search.folder + d->d_name, d->d_name, entry);
    return 0;
  }
  return errno == 0 ? kNoFile : LastError();
}

// Splits "dir/pattern"; a trailing "/" searches all entries of the folder.
Search* NewSearch(const char* pattern) {
  auto* search = new Search;
  std::string_view whole(pattern);
  size_t slash = whole.rfind('/');
  size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  search->folder.assign(whole.substr(0, name));
  search->pattern.assign(name == whole.size() ? "*" : whole.substr(name));
  return search;
}

int FindExact(Search& search, DirEntry* entry) {
  std::string path = search.folder + search.pattern;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    Describe(search.pattern, &st, entry);
    return 0;
  }
  if (lstat(path.c_str(), &st) != 0) return NothingFound(LastError());
  Describe(search.pattern, nullptr, entry);
  return 0;
}

int FindWild(Search& search, DirEntry* entry) {
  search.dir = Failing(kSearch) ? nullptr
                                : opendir(search.folder.empty() ? "." : search.folder.c_str());
  if (!search.dir) return NothingFound(LastError());
  return NextMatch(search, entry);
}

void EndSearch(Search* search) {
  if (search->dir) closedir(search->dir);
  delete search;
}

}  // namespace

}  // namespace msglift::posix

namespace msglift::search {

using namespace posix;
using fault::Failing;
using fault::kSearch;

int FirstEntry(const char* pattern, SearchHandle* search, DirEntry* entry) {
  Search* made = NewSearch(pattern);
  bool wild = made->pattern.find_first_of("*?") != std::string::npos;
  int error = wild ? FindWild(*made, entry) : FindExact(*made, entry);
  if (error != 0) {
    EndSearch(made);
    return error;
  }
  *search = made;
  return 0;
}

int NextEntry(SearchHandle search, DirEntry* entry) {
  return NextMatch(*static_cast<Search*>(search), entry);
}

void CloseSearch(SearchHandle search) {
  EndSearch(static_cast<Search*>(search));
}

int FolderEntries(const char* folder, std::vector<DirEntry>* entries) {
  entries->clear();
  DIR* dir = Failing(kSearch) ? nullptr : opendir(folder);
  if (!dir) return LastError();
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  errno = 0;
  while (const dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    entry.attributes = name[0] == '.' ? kAttrHidden : 0;
    if (d->d_type == DT_REG) {
    } else if (d->d_type == DT_DIR) {
      entry.attributes |= kAttrDirectory;
    } else if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      struct stat st;
      entry.attributes |= stat((prefix + name).c_str(), &st) == 0 ? AttributesOf(st)
                                                                  : kAttrSystem;
    } else {
      entry.attributes |= kAttrSystem;
    }
    entries->push_back(std::move(entry));
    errno = 0;
  }
  int error = errno;
  closedir(dir);
  return error;
}

}  // namespace msglift::search
