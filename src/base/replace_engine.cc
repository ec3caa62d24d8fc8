#include "base/replace_engine.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/processor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// GCC and Clang build functions for AVX2 and AVX-512 in any x86 build; the
// processor is asked at run time whether it has them. The AVX-512 path
// needs 64-bit bit deposits, so only x86-64 builds have it.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MSGLIFT_AVX2_PATH 1
#include <immintrin.h>
#endif
#if defined(MSGLIFT_AVX2_PATH) && defined(__x86_64__)
#define MSGLIFT_AVX512_PATH 1
#endif

namespace msglift::engine {

namespace {

// Calls `hit` with the offset of every occurrence of the byte `c`,
// leftmost first, one memchr call each.
template <typename Hit>
void EachByte(std::string_view text, char c, Hit hit) {
  for (size_t at = Locate(text, std::string_view(&c, 1), 0);
       at != std::string_view::npos;
       at = Locate(text, std::string_view(&c, 1), at + 1))
    hit(at);
}

// The vector scans: each span of 64 bytes becomes a mask of its matches
// (bit k: byte k), and the offsets of a piece of spans are gathered first,
// four a span with no branch and more only past four. Mail lines are short
// and uneven, so a loop over each span's matches would leave it (its exit
// mispredicted) once a span; the copy loop over the gathered offsets has no
// branch that depends on where the lines end.
constexpr size_t kSpan = 64;
constexpr size_t kPiece = 1024;

// The set bits of `bits`: one instruction where the processor has it, a
// few shifts and adds otherwise, which beat the library call.
template <bool kPopcnt>
inline size_t CountBits(uint64_t bits) {
  if (kPopcnt) return static_cast<size_t>(std::popcount(bits));
  bits -= bits >> 1 & 0x5555555555555555u;
  bits = (bits & 0x3333333333333333u) + (bits >> 2 & 0x3333333333333333u);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<size_t>((bits * 0x0101010101010101u) >> 56);
}

// Writes the offsets `base` + k of the set bits k of `bits` to `out`,
// which has room for four more than there are; returns how many.
template <bool kPopcnt>
inline size_t Gather(uint64_t bits, unsigned base, uint16_t* out) {
  size_t count = CountBits<kPopcnt>(bits);
  for (size_t k = 0; k < 4; ++k, bits &= bits - 1) {
    // Hidden from the optimiser, which would otherwise branch on the
    // bits running out (tzcnt of none is 64: a harmless extra offset).
    asm("" : "+r"(bits));
    out[k] = static_cast<uint16_t>(base + std::countr_zero(bits));
  }
  for (size_t k = 4; bits != 0; ++k, bits &= bits - 1)
    out[k] = static_cast<uint16_t>(base + std::countr_zero(bits));
  return count;
}

// ReplaceByte with the vector scans, `spanBits(p, c)` giving the mask of
// the span at `p`. Each line is moved as one 64-byte block where it can
// be: a line of at most 64 bytes that starts 64 bytes or more before the
// text's end, so that the block can be read, and written too, since the
// result of the first k bytes is at most 2k long. The block's bytes past
// the line are written over by what follows. The moves are its own, not
// the Splicer's: the Splicer's room checks and its 16-byte replacement
// block made these paths 10 to 25 % slower (docs/benchmarks.md).
template <bool kPopcnt, typename SpanBits>
inline size_t WidenGathered(std::string_view text, char c,
                            std::string_view pair, char* out,
                            SpanBits spanBits) {
  const char* in = text.data();
  const size_t size = text.size();
  const size_t spans_end = size - size % kSpan;
  uint16_t line_end;
  std::memcpy(&line_end, pair.data(), sizeof line_end);
  uint16_t found[kPiece + 4];
  char* next = out;
  size_t from = 0;
  for (size_t piece = 0; piece < spans_end; piece += kPiece) {
    size_t end = spans_end - piece > kPiece ? piece + kPiece : spans_end;
    size_t count = 0;
    for (size_t at = piece; at < end; at += kSpan)
      count += Gather<kPopcnt>(spanBits(in + at, c),
                               static_cast<unsigned>(at - piece),
                               found + count);
    for (size_t k = 0; k < count; ++k) {
      size_t at = piece + found[k];
      size_t line = at - from;
      if (line <= kSpan && from + kSpan <= size)
        std::memcpy(next, in + from, kSpan);
      else
        std::memcpy(next, in + from, line);
      next += line;
      std::memcpy(next, &line_end, sizeof line_end);
      next += sizeof line_end;
      from = at + 1;
    }
  }
  std::memcpy(next, in + from, spans_end - from);
  next += spans_end - from;
  for (size_t i = spans_end; i < size; ++i) {
    if (in[i] == c) {
      std::memcpy(next, &line_end, sizeof line_end);
      next += sizeof line_end;
    } else {
      *next++ = in[i];
    }
  }
  return static_cast<size_t>(next - out);
}

#if defined(__SSE2__)
// NOLINTBEGIN(portability-simd-intrinsics)
inline uint64_t SpanBitsSse2(const char* p, char c) {
  const __m128i splat = _mm_set1_epi8(c);
  uint64_t bits = 0;
  for (size_t k = 0; k < kSpan; k += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    bits |= uint64_t{static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(block, splat)))}
            << k;
  }
  return bits;
}
// NOLINTEND(portability-simd-intrinsics)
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

// Builds a result into storage of `room` bytes: the text between
// occurrences, and the replacement in place of each. Every run is written
// right after the one before, so the bytes that a whole-block move writes
// past its run are always written over by the runs that follow, or lie
// past the result. Holds no array, so that its members can live in
// registers.
class Splicer {
 public:
  Splicer(std::string_view text, Run replacement, size_t searchSize,
          char* out, size_t room)
      : text_(text), replacement_(replacement), searchSize_(searchSize),
        begin_(out), out_(out), end_(out + room) {}

  void Put(size_t at) {
    Move<kTextBlock>(text_.data() + from_, text_.size() - from_, at - from_);
    Move<kReplacementBlock>(replacement_.data, replacement_.room,
                            replacement_.size);
    from_ = at + searchSize_;
  }

  // The length of the result.
  size_t Finish() {
    Move<kTextBlock>(text_.data() + from_, text_.size() - from_,
                     text_.size() - from_);
    return static_cast<size_t>(out_ - begin_);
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
  char* begin_;
  char* out_;
  char* end_;
  size_t from_ = 0;
};

// Splice with `each` finding the occurrences.
template <typename Each>
size_t SpliceWith(Each each, std::string_view text, std::string_view search,
                  std::string_view replacement, char* out, size_t room) {
  char padded[kReplacementBlock] = {};
  Splicer splicer(text, ReplacementRun(replacement, padded), search.size(),
                  out, room);
  each(text, search, [&splicer](size_t at) { splicer.Put(at); });
  return splicer.Finish();
}

constexpr auto PlainScan = [](std::string_view text, std::string_view search,
                              auto hit) { EachMatch(text, search, hit); };

#if defined(MSGLIFT_AVX2_PATH)
// NOLINTBEGIN(portability-simd-intrinsics)
#define MSGLIFT_AVX2 __attribute__((target("avx2,bmi,popcnt")))

MSGLIFT_AVX2 inline uint64_t HalfSpanBitsAvx2(const char* p, __m256i splat) {
  __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(block, splat)));
}

MSGLIFT_AVX2 inline uint64_t SpanBitsAvx2(const char* p, char c) {
  const __m256i splat = _mm256_set1_epi8(c);
  return HalfSpanBitsAvx2(p, splat) | HalfSpanBitsAvx2(p + 32, splat) << 32;
}

// The whole widening built for AVX2 (flatten: everything it calls is
// built into it), so that the scans, the bit counts and the block moves
// all use it.
MSGLIFT_AVX2 __attribute__((flatten)) size_t ReplaceByteAvx2(
    std::string_view text, char search, std::string_view pair, char* out) {
  return WidenGathered<true>(
      text, search, pair, out,
      [](const char* p, char c) { return SpanBitsAvx2(p, c); });
}
// NOLINTEND(portability-simd-intrinsics)
#endif

#if defined(MSGLIFT_AVX512_PATH)
// NOLINTBEGIN(portability-simd-intrinsics)
#define MSGLIFT_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2,popcnt")))

constexpr uint64_t kEvenBits = 0x5555555555555555u;

// Where each output byte of a block of 32 comes from: bit j of the result
// is set when output byte j is the next byte of the block, clear when it
// is the first byte of the pair. Each input byte k owns bits 2k and 2k + 1
// of a 64-bit layout, the complement of the matches spread to the even
// bits: bit 2k is set for any byte but a match, bit 2k + 1 always. A match
// keeps both of its bits (clear: pair[0]; set: its own byte, which has
// become pair[1]), any other byte keeps bit 2k alone.
MSGLIFT_AVX512 inline uint64_t ExpandMask(uint32_t matches) {
  uint64_t spread = _pdep_u64(matches, kEvenBits);
  return _pext_u64(~spread, kEvenBits | spread << 1);
}

// Widens up to 32 bytes at `in` (the set bits of `present`) to `out`;
// returns how many bytes it wrote. Bytes past the result within 64 of
// `out` are written too unless kExact.
template <bool kExact>
MSGLIFT_AVX512 inline size_t WidenBlock(const char* in, __mmask32 present,
                                        __m256i search, __m256i second,
                                        __m512i first, char* out) {
  __m256i block =
      kExact ? _mm256_maskz_loadu_epi8(present, in)
             : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  __mmask32 matches = _mm256_mask_cmpeq_epi8_mask(present, block, search);
  block = _mm256_mask_blend_epi8(matches, block, second);
  uint64_t take = ExpandMask(matches);
  __m512i wide =
      _mm512_mask_expand_epi8(first, take, _mm512_castsi256_si512(block));
  size_t size = static_cast<size_t>(std::popcount(present)) +
                static_cast<size_t>(std::popcount(matches));
  if (kExact)
    _mm512_mask_storeu_epi8(out, _bzhi_u64(~uint64_t{0}, size), wide);
  else
    _mm512_storeu_si512(out, wide);
  return size;
}

// Each block of 32 bytes is expanded to its result in one step, whatever
// its line ends: no branch depends on the text. A whole block's result is
// stored as 64 bytes, which fits: the result of the first k bytes is at
// most 2k long. The last, short block is read and stored under a mask.
MSGLIFT_AVX512 size_t ReplaceByteAvx512(std::string_view text, char search,
                                        std::string_view pair, char* out) {
  const __m256i search_bytes = _mm256_set1_epi8(search);
  const __m256i second = _mm256_set1_epi8(pair[1]);
  const __m512i first = _mm512_set1_epi8(pair[0]);
  const char* in = text.data();
  const size_t size = text.size();
  char* next = out;
  size_t at = 0;
  for (; size - at >= 32; at += 32)
    next += WidenBlock<false>(in + at, ~__mmask32{0}, search_bytes, second,
                              first, next);
  if (at < size)
    next += WidenBlock<true>(
        in + at, static_cast<__mmask32>(_bzhi_u32(~0u, size - at)),
        search_bytes, second, first, next);
  return static_cast<size_t>(next - out);
}
// NOLINTEND(portability-simd-intrinsics)
#endif

}  // namespace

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

size_t CountMatches(std::string_view text, std::string_view pattern) {
  size_t count = 0;
  EachMatch(text, pattern, [&count](size_t) { ++count; });
  return count;
}

size_t Splice(std::string_view text, std::string_view search,
              std::string_view replacement, char* out, size_t room) {
  return SpliceWith(PlainScan, text, search, replacement, out, room);
}

// Built in where the compiler has SSE2, as every x86-64 one has.
constexpr bool kSse2Built =
#if defined(__SSE2__)
    true;
#else
    false;
#endif

bool Runs(Path path) {
  switch (path) {
    case Path::kPlain:
      return true;
    case Path::kSse2:
      return kSse2Built;
    case Path::kAvx2: {
      const ProcessorFeatures f = Processor();
      return f.avx2 && f.bmi1 && f.popcnt;
    }
    case Path::kAvx512: {
#if defined(MSGLIFT_AVX512_PATH)
      const ProcessorFeatures f = Processor();
      return f.avx512 && f.bmi2 && f.popcnt;
#else
      return false;
#endif
    }
  }
  return false;
}

Path FastestPath() {
  static const Path chosen = Runs(Path::kAvx512) ? Path::kAvx512
                             : Runs(Path::kAvx2) ? Path::kAvx2
                             : Runs(Path::kSse2) ? Path::kSse2
                                                 : Path::kPlain;
  return chosen;
}

size_t ReplaceByte(Path path, std::string_view text, char search,
                   std::string_view pair, char* out) {
  if (text.empty()) return 0;
  std::string_view one(&search, 1);
  size_t room = 2 * text.size();
  switch (path) {
#if defined(MSGLIFT_AVX512_PATH)
    case Path::kAvx512:
      return ReplaceByteAvx512(text, search, pair, out);
#endif
#if defined(MSGLIFT_AVX2_PATH)
    case Path::kAvx2:
      return ReplaceByteAvx2(text, search, pair, out);
#endif
#if defined(__SSE2__)
    case Path::kSse2:
      return WidenGathered<false>(
          text, search, pair, out,
          [](const char* p, char c) { return SpanBitsSse2(p, c); });
#endif
    default:
      return SpliceWith(PlainScan, text, one, pair, out, room);
  }
}

}  // namespace msglift::engine
