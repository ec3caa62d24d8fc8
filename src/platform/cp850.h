// Showing code page 850 text on a terminal.
#ifndef MSGLIFT_PLATFORM_CP850_H_
#define MSGLIFT_PLATFORM_CP850_H_

#include <string>
#include <string_view>

namespace msglift {

// Sequences that already form valid UTF-8 pass unchanged, so a UTF-8 path
// stays as it is; every other byte is taken as a code page 850 character.
// So that no text can drive the terminal, control bytes other than NUL,
// BEL, BS, TAB, LF and CR, and 0x7F, become the glyphs the Windows console
// shows for them, and the C1 controls (U+0080 to U+009F, such as C2 9B) are
// not taken as UTF-8: their two bytes show as code page 850 characters.
std::string Cp850ToUtf8(std::string_view bytes);

// For a terminal of another encoding: those control bytes become "?", and
// so do the bytes 0x80 to 0x9F, C1 controls in the 8-bit encodings.
std::string MaskControls(std::string_view bytes);

}  // namespace msglift

#endif  // MSGLIFT_PLATFORM_CP850_H_
