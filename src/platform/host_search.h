// The host's folder searches, which each platform's file system gives as
// its own (posix/search.cc, win32/search.cc), and the part of the host's
// file system that hands FileSystem's searches on to them, written once.
#ifndef MSGLIFT_PLATFORM_HOST_SEARCH_H_
#define MSGLIFT_PLATFORM_HOST_SEARCH_H_

#include <vector>

#include "platform/file_system.h"

namespace msglift {

namespace search {

// As FileSystem's FindFirst, FindNext, FindClose and ListFolder.
int FirstEntry(const char* pattern, SearchHandle* search, DirEntry* entry);
int NextEntry(SearchHandle search, DirEntry* entry);
void CloseSearch(SearchHandle search);
int FolderEntries(const char* folder, std::vector<DirEntry>* entries);

}  // namespace search

// The base of each platform's own file system.
class HostSearches : public FileSystem {
 public:
  int FindFirst(const char* pattern, SearchHandle* search, DirEntry* entry) override {
    return search::FirstEntry(pattern, search, entry);
  }
  int FindNext(SearchHandle search, DirEntry* entry) override {
    return search::NextEntry(search, entry);
  }
  void FindClose(SearchHandle search) override { search::CloseSearch(search); }
  int ListFolder(const char* folder, std::vector<DirEntry>* entries) override {
    return search::FolderEntries(folder, entries);
  }
};

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_HOST_SEARCH_H_
