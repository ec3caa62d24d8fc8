// Showing code page 850 text on a UTF-8 terminal.
#ifndef MSGLIFT_PLATFORM_CP850_H_
#define MSGLIFT_PLATFORM_CP850_H_

#include <string>
#include <string_view>

namespace msglift {

// Sequences that already form valid UTF-8 pass unchanged, so a UTF-8 path
// stays as it is; every other byte is taken as a code page 850 character.
std::string Cp850ToUtf8(std::string_view bytes);

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_CP850_H_
