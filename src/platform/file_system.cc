#include "platform/file_system.h"

namespace msglift {

namespace {
FileSystem* g_files = nullptr;
}  // namespace

FileSystem& Files() { return g_files ? *g_files : HostFileSystem(); }

void SetFileSystem(FileSystem* files) { g_files = files; }

}  // namespace msglift
