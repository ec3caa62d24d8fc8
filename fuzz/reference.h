// Plain reference versions of the text operations, written from their
// rules without regard for speed, and the helpers the fuzz targets share.
#ifndef MSGLIFT_FUZZ_REFERENCE_H_
#define MSGLIFT_FUZZ_REFERENCE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A mismatch ends the run, so libFuzzer keeps the input that caused it.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mismatch: %s\n", what);
  std::abort();
}

// Takes an input apart from its front: a few control bytes, then the rest.
class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }

  std::string Bytes(size_t n) {
    std::string taken(rest_.substr(0, n));
    rest_.remove_prefix(taken.size());
    return taken;
  }

  std::string Rest() { return Bytes(rest_.size()); }

 private:
  std::string_view rest_;
};

inline std::string Repeated(const std::string& text, size_t times) {
  std::string whole;
  for (size_t i = 0; i < times; ++i) whole += text;
  return whole;
}

inline bool OccursAt(std::string_view text, std::string_view pattern,
                     size_t at) {
  return at + pattern.size() <= text.size() &&
         text.substr(at, pattern.size()) == pattern;
}

// The fields between the whole, non-overlapping occurrences of a non-empty
// delimiter, found by trying every position from the left.
inline std::vector<std::string> Fields(std::string_view text,
                                       std::string_view delimiter) {
  std::vector<std::string> fields;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (!OccursAt(text, delimiter, i)) {
      ++i;
      continue;
    }
    fields.emplace_back(text.substr(start, i - start));
    i += delimiter.size();
    start = i;
  }
  fields.emplace_back(text.substr(start));
  return fields;
}

inline std::string Join(const std::vector<std::string>& fields,
                        std::string_view delimiter) {
  std::string whole;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) whole += delimiter;
    whole += fields[k];
  }
  return whole;
}

// Upper-casing as a table: a-z and seven code page 850 letters.
inline std::array<unsigned char, 256> UpperTable() {
  std::array<unsigned char, 256> table;
  for (int b = 0; b < 256; ++b) table[b] = static_cast<unsigned char>(b);
  for (int b = 'a'; b <= 'z'; ++b)
    table[b] = static_cast<unsigned char>(b - 32);
  const unsigned char pairs[][2] = {{0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E},
                                    {0x86, 0x8F}, {0x87, 0x80}, {0x94, 0x99},
                                    {0xA4, 0xA5}};
  for (const auto& pair : pairs) table[pair[0]] = pair[1];
  return table;
}

inline std::string Upper(std::string_view text) {
  static const std::array<unsigned char, 256> table = UpperTable();
  std::string upper;
  for (char c : text)
    upper += static_cast<char>(table[static_cast<unsigned char>(c)]);
  return upper;
}

// Position from 1 of the first occurrence at or after `start`, or 0. A
// start outside the text finds nothing.
inline int32_t Find(std::string_view text, std::string_view pattern,
                    int32_t start) {
  if (start < 1 || static_cast<size_t>(start) > text.size()) return 0;
  for (size_t i = static_cast<size_t>(start) - 1; i < text.size(); ++i)
    if (OccursAt(text, pattern, i)) return static_cast<int32_t>(i + 1);
  return 0;
}

struct Replaced {
  std::string text;
  size_t count = 0;
};

// Every occurrence replaced, found by trying every position from the left.
inline Replaced Replace(std::string_view text, std::string_view search,
                        std::string_view replacement) {
  Replaced r;
  if (search.empty() || text.size() < search.size()) {
    r.text = text;
    return r;
  }
  for (size_t i = 0; i < text.size();) {
    if (OccursAt(text, search, i)) {
      r.text += replacement;
      i += search.size();
      ++r.count;
    } else {
      r.text += text[i++];
    }
  }
  return r;
}

inline size_t SkipSpaces(std::string_view line, size_t at) {
  while (at < line.size() && line[at] == ' ') ++at;
  return at;
}

// The command tail of a command line (without its terminating zero). A
// quote that is never closed, and the empty line, give the empty tail.
inline std::string Tail(std::string_view line) {
  if (line.empty()) return std::string();
  if (line[0] == '"') {
    size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return std::string();
    return std::string(line.substr(SkipSpaces(line, close + 1)));
  }
  if (line[0] == ' ') return std::string(line.substr(SkipSpaces(line, 0)));
  size_t end = 1;
  while (end < line.size() && static_cast<unsigned char>(line[end]) > 0x20)
    ++end;
  return std::string(line.substr(SkipSpaces(line, end)));
}

}  // namespace fuzz

#endif  // MSGLIFT_FUZZ_REFERENCE_H_
