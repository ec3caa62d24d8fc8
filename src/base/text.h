// Text values and the operations the front end and the hand-offs build on.
//
// A Text is a byte string with an explicit length: any byte may occur, the
// zero byte included. Positions count from 1; 0 means "not found". Every
// operation leaves its operands alone and returns a new value.
#ifndef MSGLIFT_BASE_TEXT_H_
#define MSGLIFT_BASE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace msglift {

using Text = std::string;

// Field n (from 1) of `text`, split at every whole occurrence of `delimiter`
// (which must not be empty). Nothing is trimmed; n = 0 or n beyond the last
// field gives the empty text.
Text FieldAt(std::string_view text, std::string_view delimiter, int32_t n);

// Upper-cases a-z and the accented letters of code page 850 that have an
// upper-case partner there; every other byte stays.
Text UpperCase(std::string_view text);

// Position of the leftmost occurrence of `pattern` that begins at or after
// `start`, or 0.
int32_t FindText(std::string_view text, std::string_view pattern, int32_t start);

// Every non-overlapping occurrence of `search`, leftmost first, replaced by
// `replacement`. The result is allocated once.
Text ReplaceAll(std::string_view text, std::string_view search,
                std::string_view replacement);

// ReplaceAll into `storage`, whose bytes are reused from call to call: it
// grows when the result needs more room and never shrinks, so a caller that
// replaces in every chunk of a copy allocates and clears its storage once.
// Returns the result, which lives in `storage` until the next call.
std::string_view ReplaceAllInto(std::string_view text, std::string_view search,
                                std::string_view replacement, Text& storage);

}  // namespace msglift

#endif  // MSGLIFT_BASE_TEXT_H_
