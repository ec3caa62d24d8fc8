// The engine behind ReplaceAll and the text searches: whole-pattern scans,
// and the splice that builds a result at its final length.
//
// Contract: ReplaceAll built on these gives exactly what the plain
// definition gives (count the non-overlapping occurrences leftmost first,
// allocate once, copy with the replacement in place of each), for every
// text, search and replacement; fuzz/replace_all.cc checks it against a
// reference that tries every position, in builds with and without SSE2.
//
// Why it is more than a loop over memchr: the OE hand-off widens every line
// end of every 32000-byte chunk, and mail lines are short, so a library
// call per line costs more than the scan itself. docs/benchmarks.md has
// the figures: a chunk takes 5.7-7 us instead of 16-20 us, and OE went from
// 1.78 to 1.22 times a plain copy.
#ifndef MSGLIFT_BASE_REPLACE_ENGINE_H_
#define MSGLIFT_BASE_REPLACE_ENGINE_H_

#include <cstddef>
#include <string_view>

#include "base/text.h"

namespace msglift::engine {

// Offset of the first whole occurrence of `pattern` at or after `from`, or
// npos. An empty pattern matches at `from`.
size_t Locate(std::string_view text, std::string_view pattern, size_t from);

// Non-overlapping occurrences of a non-empty `pattern`, leftmost first.
size_t CountMatches(std::string_view text, std::string_view pattern);

// Fills `result`, already of the final length, with `text` where each of
// the non-overlapping occurrences of the non-empty `search` is replaced.
void Splice(std::string_view text, std::string_view search,
            std::string_view replacement, Text& result);

}  // namespace msglift::engine

#endif  // MSGLIFT_BASE_REPLACE_ENGINE_H_
