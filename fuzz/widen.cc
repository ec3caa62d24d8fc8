// Every widening path that runs here against the plain reference: a byte
// replaced by two, chunk after chunk into one reused storage, as the OE
// hand-off widens. Input: the search byte, the two replacement bytes, how
// often the text repeats (1 to 128, to reach whole chunks and the
// lengths around the 64-byte spans), how many chunks to cut it into (1 to
// 4), then the text.
#include <cstdio>

#include "base/replace_engine.h"
#include "base/text.h"
#include "reference.h"

namespace {

using msglift::engine::Path;

constexpr Path kPaths[] = {Path::kPlain, Path::kSse2, Path::kAvx2,
                           Path::kAvx512};

// Each path that runs here says so once, so a run's log shows what it
// covered.
bool Covered(Path path) {
  static bool told[4] = {};
  bool runs = msglift::engine::Runs(path);
  if (!told[static_cast<int>(path)]) {
    std::fprintf(stderr, "widening path %d: %s\n", static_cast<int>(path),
                 runs ? "checked" : "not on this processor or build");
    told[static_cast<int>(path)] = true;
  }
  return runs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  char search = static_cast<char>(in.Byte());
  std::string pair = {static_cast<char>(in.Byte()), static_cast<char>(in.Byte())};
  size_t times = 1 + in.Byte() % 128;
  size_t pieces = 1 + in.Byte() % 4;
  std::string text = fuzz::Repeated(in.Rest(), times);
  std::string_view search_text(&search, 1);

  for (Path path : kPaths) {
    if (!Covered(path)) continue;
    std::string storage;
    size_t step = text.size() / pieces + 1;
    size_t at = 0;
    do {
      std::string_view chunk = std::string_view(text).substr(at, step);
      fuzz::Replaced want = fuzz::Replace(chunk, search_text, pair);
      if (storage.size() < 2 * chunk.size()) storage.resize(2 * chunk.size());
      size_t got = msglift::engine::ReplaceByte(path, chunk, search, pair,
                                                storage.data());
      fuzz::Check(std::string_view(storage.data(), got) == want.text,
                  "a widening path differs from the reference");
      at += step;
    } while (at < text.size());
  }
  // What the hand-off calls, on the fastest path, into one store that
  // first served a shorter text and then the whole.
  msglift::ByteStore store;
  std::string_view half = std::string_view(text).substr(0, text.size() / 2);
  fuzz::Check(msglift::ReplaceAllInto(half, search_text, pair, store) ==
                  fuzz::Replace(half, search_text, pair).text,
              "ReplaceAllInto differs from the reference");
  fuzz::Check(msglift::ReplaceAllInto(text, search_text, pair, store) ==
                  fuzz::Replace(text, search_text, pair).text,
              "ReplaceAllInto differs from the reference");
  return 0;
}
