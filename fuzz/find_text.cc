// FindText against a search that tries every position. Input: a byte for
// the pattern's length (0 to 7), a byte for how often the text repeats (1
// to 64, to reach long texts), four bytes of start, the pattern, the text.
#include <cstring>

#include "base/text.h"
#include "reference.h"

namespace {

int32_t StartFrom(fuzz::Input& in) {
  std::string bytes = in.Bytes(4);
  bytes.resize(4, '\0');
  int32_t start;
  std::memcpy(&start, bytes.data(), sizeof start);
  return start;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  size_t pattern_size = in.Byte() % 8;
  size_t times = 1 + in.Byte() % 64;
  int32_t start = StartFrom(in);
  std::string pattern = in.Bytes(pattern_size);
  std::string text = fuzz::Repeated(in.Rest(), times);
  // Small starts are the interesting ones; keep most of them near the text.
  if (start > 0 && !text.empty() && (start & 0x40000000) == 0)
    start = 1 + start % static_cast<int32_t>(text.size() + 2);

  int32_t want = fuzz::Find(text, pattern, start);
  fuzz::Check(msglift::FindText(text, pattern, start) == want,
              "position differs from the reference");
  return 0;
}
