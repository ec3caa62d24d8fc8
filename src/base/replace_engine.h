// The engine behind ReplaceAll and the text searches: whole-pattern scans,
// the splice that builds a result into storage of known size, and the
// widening of a one-byte search into a two-byte replacement.
//
// Contract: every path of ReplaceAll built on these gives exactly what the
// plain definition gives (the non-overlapping occurrences, leftmost first,
// each replaced), for every text, search and replacement. fuzz/widen.cc
// runs each widening path against a reference that tries every position;
// fuzz/replace_all.cc does the same for ReplaceAll, in builds with and
// without SSE2.
//
// Why widening has paths of its own: the OE hand-off widens every line end
// of every 32000-byte chunk, and mail lines are short, so anything done once
// a line (a library call, a mispredicted branch) costs more than the bytes.
// The SSE2 and AVX2 paths find the line ends 64 bytes at a time and move
// each line as one block; the AVX-512 path expands each block of 32 bytes
// to its result in one step, whatever its line ends. docs/benchmarks.md has
// the figures.
#ifndef MSGLIFT_BASE_REPLACE_ENGINE_H_
#define MSGLIFT_BASE_REPLACE_ENGINE_H_

#include <cstddef>
#include <string_view>

namespace msglift::engine {

// Offset of the first whole occurrence of `pattern` at or after `from`, or
// npos. An empty pattern matches at `from`.
size_t Locate(std::string_view text, std::string_view pattern, size_t from);

// Non-overlapping occurrences of a non-empty `pattern`, leftmost first.
size_t CountMatches(std::string_view text, std::string_view pattern);

// Writes `text`, each of the non-overlapping occurrences of the non-empty
// `search` replaced, to `out`, which has room for `room` bytes, at least
// the result's length. Returns that length.
size_t Splice(std::string_view text, std::string_view search,
              std::string_view replacement, char* out, size_t room);

// The ways to replace each `search` byte by a two-byte replacement.
enum class Path {
  kPlain,  // memchr scans and Splice: any processor
  kSse2,   // SSE2 scans and block moves: built where the compiler has SSE2
  kAvx2,    // AVX2 scans and block moves: x86 with AVX2, found at run time
  kAvx512,  // byte expansion: x86-64 with AVX-512 VBMI2, found at run time
};

// Whether `path` is built in and this processor can run it.
bool Runs(Path path);

// The quickest path that runs here, chosen at the first call.
Path FastestPath();

// Writes `text` with each byte `search` replaced by the two bytes of
// `pair` to `out`, which has room for twice the text. Returns the length
// written. `path` must run here.
size_t ReplaceByte(Path path, std::string_view text, char search,
                   std::string_view pair, char* out);

}  // namespace msglift::engine

#endif  // MSGLIFT_BASE_REPLACE_ENGINE_H_
