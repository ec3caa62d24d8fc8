// ReplaceAll, and ReplaceAllInto, against a replacement that tries every
// position. Input: a byte for the search's length (0 to 7), one for the
// replacement's (0 to 31: past the short-replacement block), one for how
// often the text repeats (1 to 128, to reach whole chunks), the search, the
// replacement, the text.
#include "base/text.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  size_t search_size = in.Byte() % 8;
  size_t replacement_size = in.Byte() % 32;
  size_t times = 1 + in.Byte() % 128;
  std::string search = in.Bytes(search_size);
  std::string replacement = in.Bytes(replacement_size);
  std::string text = fuzz::Repeated(in.Rest(), times);

  fuzz::Replaced want = fuzz::Replace(text, search, replacement);
  msglift::Text got = msglift::ReplaceAll(text, search, replacement);
  fuzz::Check(got.size() == text.size() + want.count * replacement.size() -
                                want.count * search.size(),
              "length is not what the count says");
  fuzz::Check(got == want.text, "result differs from the reference");
  // The same into a store that has held nothing yet, as a copy's first
  // chunk finds it.
  msglift::ByteStore store;
  fuzz::Check(msglift::ReplaceAllInto(text, search, replacement, store) ==
                  want.text,
              "ReplaceAllInto differs from the reference");
  return 0;
}
