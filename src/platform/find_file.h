// The test whether a file exists, as the main flow and the OE hand-off
// make it: a directory search over the file system (Files()).
#ifndef MSGLIFT_PLATFORM_FIND_FILE_H_
#define MSGLIFT_PLATFORM_FIND_FILE_H_

#include <cstdint>

#include "base/text.h"

namespace msglift {

// The bare name of the first directory entry that matches `pattern` and
// passes the attribute filter, or the empty text. With attributes 0 only
// visible plain files pass: folders, hidden and system entries do not.
// An empty pattern reads on in the previous search. A pattern over 256
// bytes finds nothing rather than being looked up by its first 256 bytes,
// which could vouch for another file.
Text FindFile(const Text& pattern, uint32_t attributes);

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_FIND_FILE_H_
