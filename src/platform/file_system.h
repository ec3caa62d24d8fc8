// The file system as the channels, the hand-offs and the lookup see it.
//
// Each call is a whole task on the host system and answers with an error
// number: 0 for success, anything else for a failure (a Win32 error code on
// Windows, an errno value on POSIX). Nothing here shows a dialog or writes a
// message. Tests swap in their own implementation with SetFileSystem().
#ifndef MSGLIFT_PLATFORM_FILE_SYSTEM_H_
#define MSGLIFT_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace msglift {

using FileHandle = intptr_t;
using SearchHandle = void*;  // the system's own search object

// Directory entry attributes, with the values Windows gives them.
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrVolume = 0x8;
inline constexpr uint32_t kAttrDirectory = 0x10;

struct DirEntry {
  std::string name;  // bare name, without any folder part
  uint32_t attributes = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `name` for reading and writing, or for reading alone when writing
  // is refused, creating it empty when missing and keeping its bytes when
  // present. No other process can open the file while it is held, and the
  // open fails while another process holds it. Folders never open. The
  // position starts at the first byte; `disk` tells whether it is a regular
  // file.
  virtual int Open(const char* name, FileHandle* file, bool* disk) = 0;
  // One read of at most `count` bytes at the current position.
  virtual int Read(FileHandle file, char* buffer, size_t count,
                   size_t* got) = 0;
  // Writes all `count` bytes at the current position, or fails.
  virtual int Write(FileHandle file, const char* data, size_t count) = 0;
  virtual int Size(FileHandle file, uint64_t* size) = 0;
  // Moves to byte offset `offset` from the start; a negative one is refused.
  virtual int Seek(FileHandle file, int64_t offset) = 0;
  // Ends the file at the current position.
  virtual int Truncate(FileHandle file) = 0;
  virtual int Close(FileHandle file) = 0;

  // Deletes `name`. Fails while another process holds the file open or
  // while the file is read-only.
  virtual int Remove(const char* name) = 0;

  // Starts a directory search for `pattern` (zero-terminated) and reads its
  // first entry. A pattern naming a folder by a trailing separator searches
  // the folder's entries. Fails when nothing matches or the search cannot be
  // made; then no search stays open.
  virtual int FindFirst(const char* pattern, SearchHandle* search,
                        DirEntry* entry) = 0;
  // Fails when there are no more entries.
  virtual int FindNext(SearchHandle search, DirEntry* entry) = 0;
  virtual void FindClose(SearchHandle search) = 0;
};

// The host system's file system; the default for Files().
FileSystem& HostFileSystem();

FileSystem& Files();
void SetFileSystem(FileSystem* files);  // nullptr restores the host's

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_FILE_SYSTEM_H_
