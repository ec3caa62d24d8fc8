// Showing code page 850 text on a terminal.
#ifndef MSGLIFT_PLATFORM_CP850_H_
#define MSGLIFT_PLATFORM_CP850_H_

#include <string>
#include <string_view>

namespace msglift {

// Sequences that already form valid UTF-8 pass unchanged, so a UTF-8 path
// stays as it is; every other byte is taken as a code page 850 character.
// Control bytes other than BEL, BS, TAB, LF and CR, and 0x7F, become the
// glyphs the Windows console shows for them, so that no text can drive the
// terminal.
std::string Cp850ToUtf8(std::string_view bytes);

// For a terminal of another encoding: those control bytes become "?".
std::string MaskControls(std::string_view bytes);

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_CP850_H_
