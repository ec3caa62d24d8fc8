#include "base/replace_engine.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace msglift::engine {

namespace {

// The one-byte scans of ReplaceAll. The OE hand-off widens every line end
// of each chunk, and mail lines are short: a memchr call per line costs
// more in call overhead than the scan itself, so SSE2 compares 16 bytes at
// a time where the processor has it. Without SSE2 the memchr scans
// below take over. (ByteLanes uses the vector arithmetic of GCC and Clang,
// the compilers that define __SSE2__.)
#if defined(__SSE2__)
// NOLINTBEGIN(portability-simd-intrinsics)
constexpr size_t kBlock = 16;

__m128i LoadBlock(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bit k is set when byte k of the block at `p` is the byte in `splat`.
unsigned BlockMatches(const char* p, __m128i splat) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(LoadBlock(p), splat)));
}

// Byte lanes with the vector arithmetic of GCC and Clang, for the counts.
using ByteLanes = unsigned char __attribute__((vector_size(kBlock)));

// 0xFF in every lane whose byte is the byte in `splat`, else 0.
ByteLanes LaneMatches(const char* p, __m128i splat) {
  return (ByteLanes)_mm_cmpeq_epi8(LoadBlock(p), splat);
}

size_t SumBytes(ByteLanes counters) {
  __m128i sums = _mm_sad_epu8((__m128i)counters, _mm_setzero_si128());
  return static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}

constexpr size_t kSpan = 4 * kBlock;

// Bit k is set when byte k of the span at `p` is the byte in `splat`.
uint64_t SpanMatches(const char* p, __m128i splat) {
  uint64_t bits = 0;
  for (size_t k = 0; k < kSpan; k += kBlock)
    bits |= uint64_t{BlockMatches(p + k, splat)} << k;
  return bits;
}

// Minus the number of matches in each byte lane of the span at `p` (0 to
// 4), modulo 256.
ByteLanes SpanLaneCounts(const char* p, __m128i splat) {
  ByteLanes sum = LaneMatches(p, splat);
  for (size_t k = kBlock; k < kSpan; k += kBlock)
    sum += LaneMatches(p + k, splat);
  return sum;
}

size_t CountByte(std::string_view text, char c) {
  const __m128i splat = _mm_set1_epi8(c);
  size_t count = 0;
  size_t i = 0;
  while (i + kSpan <= text.size()) {
    // Lane counters of up to 4 a span, summed before any of them can wrap.
    ByteLanes counters = {};
    for (int n = 0; n < 63 && i + kSpan <= text.size(); ++n, i += kSpan)
      counters -= SpanLaneCounts(text.data() + i, splat);
    count += SumBytes(counters);
  }
  for (; i < text.size(); ++i)
    if (text[i] == c) ++count;
  return count;
}

// Calls `hit` with the offset of every occurrence of `c`, leftmost first.
// A span of 64 bytes at a time, so the loop over one span's matches is
// left (and its exit mispredicted) once per line rather than per block.
template <typename Hit>
void EachByte(std::string_view text, char c, Hit hit) {
  const __m128i splat = _mm_set1_epi8(c);
  size_t i = 0;
  for (; i + kSpan <= text.size(); i += kSpan)
    for (uint64_t bits = SpanMatches(text.data() + i, splat); bits != 0;
         bits &= bits - 1)
      hit(i + static_cast<size_t>(std::countr_zero(bits)));
  for (; i < text.size(); ++i)
    if (text[i] == c) hit(i);
}
// NOLINTEND(portability-simd-intrinsics)
#else
template <typename Hit>
void EachByte(std::string_view text, char c, Hit hit) {
  for (size_t at = Locate(text, std::string_view(&c, 1), 0);
       at != std::string_view::npos;
       at = Locate(text, std::string_view(&c, 1), at + 1))
    hit(at);
}

size_t CountByte(std::string_view text, char c) {
  size_t count = 0;
  EachByte(text, c, [&count](size_t) { ++count; });
  return count;
}
#endif

template <typename Hit>
void EachMatch(std::string_view text, std::string_view pattern, Hit hit) {
  if (pattern.size() == 1) return EachByte(text, pattern[0], hit);
  for (size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size()))
    hit(at);
}

// A run of at most the block size is moved as one whole block where both
// sides have room for it: the copy is then a few inline vector moves
// instead of a library call per line. Mail lines fit the text's block; a
// line end's replacement fits the replacement's.
constexpr size_t kTextBlock = 64;
constexpr size_t kReplacementBlock = 16;

// Bytes to move, and how many of them may be read from `data` on.
struct Run {
  const char* data;
  size_t size;
  size_t room;
};

// The replacement, copied into `padded` when it fits so that it can move
// as one whole block.
Run ReplacementRun(std::string_view replacement,
                   char (&padded)[kReplacementBlock]) {
  if (replacement.size() > kReplacementBlock)
    return {replacement.data(), replacement.size(), replacement.size()};
  std::memcpy(padded, replacement.data(), replacement.size());
  return {padded, replacement.size(), kReplacementBlock};
}

// Builds a ReplaceAll result into storage of its final length: the text
// between occurrences, and the replacement in place of each. Every run is
// written right after the one before, so the bytes that a whole-block move
// writes past its run are always written over by the runs that follow.
// Holds no array, so that its members can live in registers.
class Splicer {
 public:
  Splicer(std::string_view text, Run replacement, size_t searchSize,
          Text& result)
      : text_(text), replacement_(replacement), searchSize_(searchSize),
        out_(result.data()), end_(result.data() + result.size()) {}

  void Put(size_t at) {
    Move<kTextBlock>(text_.data() + from_, text_.size() - from_, at - from_);
    Move<kReplacementBlock>(replacement_.data, replacement_.room,
                            replacement_.size);
    from_ = at + searchSize_;
  }

  void Finish() {
    Move<kTextBlock>(text_.data() + from_, text_.size() - from_,
                     text_.size() - from_);
  }

 private:
  // `room` is how many bytes may be read from `bytes`.
  template <size_t kBlockSize>
  void Move(const char* bytes, size_t room, size_t size) {
    bool whole = size <= kBlockSize && room >= kBlockSize &&
                 static_cast<size_t>(end_ - out_) >= kBlockSize;
    // Two calls, so that the whole-block one has a constant size.
    if (whole)
      std::memcpy(out_, bytes, kBlockSize);
    else
      std::memcpy(out_, bytes, size);
    out_ += size;
  }

  std::string_view text_;
  Run replacement_;
  size_t searchSize_;
  char* out_;
  char* end_;
  size_t from_ = 0;
};

}  // namespace

// Offset of the first whole occurrence of `pattern` at or after `from`, or
// npos. An empty pattern matches at `from`.
size_t Locate(std::string_view text, std::string_view pattern, size_t from) {
  if (pattern.size() == 1) {
    if (from >= text.size()) return std::string_view::npos;
    const void* hit =
        std::memchr(text.data() + from, pattern[0], text.size() - from);
    return hit ? static_cast<const char*>(hit) - text.data()
               : std::string_view::npos;
  }
  return text.find(pattern, from);
}

// Non-overlapping occurrences of a non-empty `pattern`, leftmost first.
size_t CountMatches(std::string_view text, std::string_view pattern) {
  if (pattern.size() == 1) {
    // memchr's wide scan is the quickest way to learn that there is none.
    size_t first = Locate(text, pattern, 0);
    if (first == std::string_view::npos) return 0;
    return CountByte(text.substr(first), pattern[0]);
  }
  size_t count = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size()))
    ++count;
  return count;
}

void Splice(std::string_view text, std::string_view search,
            std::string_view replacement, Text& result) {
  char padded[kReplacementBlock] = {};
  Splicer splicer(text, ReplacementRun(replacement, padded), search.size(),
                  result);
  EachMatch(text, search, [&splicer](size_t at) { splicer.Put(at); });
  splicer.Finish();
}

}  // namespace msglift::engine
