// Text values and the operations the front end and the hand-offs build on.
//
// A Text is a byte string with an explicit length: any byte may occur, the
// zero byte included. Positions count from 1; 0 means "not found". Every
// operation leaves its operands alone and returns a new value.
#ifndef MSGLIFT_BASE_TEXT_H_
#define MSGLIFT_BASE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Bytes reused from chunk to chunk of a copy. Room is allocated when more
// is needed and never cleared, so a page is touched only once something is
// written to it: a short message costs no more memory than its bytes.
class ByteStore {
 public:
  // Room for at least `size` bytes, never a null pointer (the C library's
  // copies take none, even for no bytes); what was there before is not
  // kept.
  char* Room(size_t size) {
    if (!bytes_ || size > capacity_) {
      capacity_ = size > 0 ? size : 1;
      bytes_.reset(new char[capacity_]);
    }
    return bytes_.get();
  }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
};

// ReplaceAll into `storage`. Returns the result, which lives in `storage`
// until its next use.
std::string_view ReplaceAllInto(std::string_view text, std::string_view search,
                                std::string_view replacement,
                                ByteStore& storage);

}  // namespace msglift

#endif  // MSGLIFT_BASE_TEXT_H_
