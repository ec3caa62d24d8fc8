// Folder searches on Windows: FindFirstFileA matches the pattern itself,
// and its entries carry their attributes and times.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/fault_table.h"
#include "platform/host_search.h"
#include "platform/win32/files.h"
#include "platform/win32/guard.h"

namespace msglift::win32 {

using namespace fault;

namespace {

// A drive ("C:") or a folder ("C:\dir\") stands for all of its entries.
std::string SearchPattern(const char* pattern) {
  std::string whole(pattern);
  if (!whole.empty() && (whole.back() == ':' || whole.back() == '\\'))
    whole += "*.*";
  return whole;
}

// What a search that found nothing met: no such entry or folder, or no
// more entries, is nothing found; anything else is the search's failure.
int NothingFound(int error) {
  return IsMissing(static_cast<DWORD>(error)) || error == ERROR_NO_MORE_FILES ? kNoFile
                                                                               : error;
}

void TakeEntry(const WIN32_FIND_DATAA& data, DirEntry* entry) {
  entry->name = data.cFileName;
  entry->attributes = data.dwFileAttributes;
  entry->last_used = std::max(Nanoseconds(data.ftLastAccessTime),
                              Nanoseconds(data.ftLastWriteTime));
}

}  // namespace

}  // namespace msglift::win32

namespace msglift::search {

using namespace win32;
using fault::Failing;
using fault::kSearch;

int FirstEntry(const char* pattern, SearchHandle* search, DirEntry* entry) {
  std::string whole = SearchPattern(pattern);
  WIN32_FIND_DATAA data;
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error =
      Guarded([&] {
        if (!Failing(kSearch)) handle = FindFirstFileA(whole.c_str(), &data);
      });
  if (handle == INVALID_HANDLE_VALUE) return NothingFound(Failure(error));
  *search = handle;
  TakeEntry(data, entry);
  return 0;
}

int NextEntry(SearchHandle search, DirEntry* entry) {
  WIN32_FIND_DATAA data;
  BOOL ok = FALSE;
  DWORD error = Guarded([&] {
    if (!Failing(kSearch)) ok = FindNextFileA(search, &data);
  });
  int verdict = Verdict(ok, error);
  if (verdict == 0) TakeEntry(data, entry);
  return NothingFound(verdict);
}

void CloseSearch(SearchHandle search) {
  Guarded([&] { ::FindClose(search); });
}

// A search's entries carry their attributes: no look an entry.
int FolderEntries(const char* folder, std::vector<DirEntry>* entries) {
  entries->clear();
  std::string pattern = folder;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/')
    pattern += '\\';
  SearchHandle search = nullptr;
  DirEntry entry;
  if (int error = FirstEntry(pattern.c_str(), &search, &entry); error != 0)
    return error;
  int error = 0;
  do {
    if (entry.name == "." || entry.name == "..") continue;
    entry.last_used = 0;
    entries->push_back(entry);
  } while ((error = NextEntry(search, &entry)) == 0);
  CloseSearch(search);
  return error == kNoFile ? 0 : error;
}

}  // namespace msglift::search
